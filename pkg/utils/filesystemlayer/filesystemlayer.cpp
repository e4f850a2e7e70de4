#include "pkg/utils/filesystemlayer/filesystemlayer.h"

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace filesystemlayer {

namespace {

using platform::Error;
using platform::Result;

// Writes all of data to fd, going on after short writes and interrupts.
// Gives 0 or the errno of the failed write; *written is what got through.
int writeAll(int fd, std::span<const std::uint8_t> data, std::size_t* written) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  *written = done;
  return 0;
}

// The file that FslDisk::Create opened. Closed by Close, or when the last
// reference goes if nobody closed it. After Close the descriptor is gone:
// Write and a second Close fail with EBADF instead of touching a number
// that the process may have handed out again.
class diskFile final : public IFile {
 public:
  diskFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~diskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  diskFile(const diskFile&) = delete;
  diskFile& operator=(const diskFile&) = delete;

  Error Close() override {
    if (fd_ < 0) return Error::Sys("close", name_, EBADF);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::Sys("close", name_, errno);
    return {};
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) return {0, Error::Sys("write", name_, EBADF)};
    std::size_t n = 0;
    if (int e = writeAll(fd_, data, &n); e != 0) return {n, Error::Sys("write", name_, e)};
    return {n, {}};
  }

 private:
  int fd_;
  std::string name_;
};

Error removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::Sys("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return Error::Sys("remove", path, errno);
  }

  // Read the whole listing first, so that no directory stays open while
  // the levels below it are removed.
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return {};
    return Error::Sys("open", path, errno);
  }
  int readErr = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (readErr != 0) return Error::Sys("readdir", path, readErr);

  Error first;
  const std::string base = path.back() == '/' ? path : path + "/";
  for (const auto& name : names) {
    Error err = removeAll(base + name);
    if (err && !first) first = err;
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (first) return first;
  return Error::Sys("remove", path, errno);
}

}  // namespace

const Error& ErrNotFound() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new Error(Error::New("mivo filesystemlayer: not found"));
  return *err;
}

// ---- FslDisk ----

Result<std::shared_ptr<IFile>> FslDisk::Create(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, Error::Sys("open", name, errno)};
  return {std::make_shared<diskFile>(fd, name), {}};
}

Error FslDisk::MkdirAll(const std::string& path, std::uint32_t perm) {
  return platform::fs::MkdirAll(path, static_cast<mode_t>(perm));
}

Result<Bytes> FslDisk::ReadFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Sys("open", name, errno)};

  Bytes out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that the read which sees the end
    // needs no new buffer.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t have = out.size();
    std::size_t want = out.capacity() > have ? out.capacity() - have : kChunk;
    out.resize(have + want);
    ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      int e = errno;
      out.resize(have);
      if (e == EINTR) continue;
      ::close(fd);
      return {{}, Error::Sys("read", name, e)};
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error FslDisk::Remove(const std::string& name) {
  if (::unlink(name.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(name.c_str()) == 0) return {};
  // rmdir of something that is not a directory says ENOTDIR; then the
  // unlink's error is the one that tells what went wrong.
  if (errno != ENOTDIR) e = errno;
  return Error::Sys("remove", name, e);
}

Error FslDisk::RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  return removeAll(path);
}

Error FslDisk::Rename(const std::string& oldName, const std::string& newName) {
  if (::rename(oldName.c_str(), newName.c_str()) != 0) {
    return Error::Sys("rename", oldName + " " + newName, errno);
  }
  return {};
}

Error FslDisk::WriteFile(const std::string& name, std::span<const std::uint8_t> data,
                         std::uint32_t perm) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return Error::Sys("open", name, errno);
  std::size_t n = 0;
  int writeErr = writeAll(fd, data, &n);
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (writeErr != 0) return Error::Sys("write", name, writeErr);
  if (closeErr != 0) return Error::Sys("close", name, closeErr);
  return {};
}

Result<SharedBytes> FslDisk::ReadFileShared(const std::string& name) {
  auto [data, err] = ReadFile(name);
  if (err) return {nullptr, err};
  return {std::make_shared<const Bytes>(std::move(data)), {}};
}

Error FslDisk::WriteFileShared(const std::string& name, SharedBytes data, std::uint32_t perm) {
  return WriteFile(name, data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>(), perm);
}

bool ReclaimBuffer(std::shared_ptr<Bytes>& buf) {
  // Rooms up to kAlwaysKept are kept whatever they last held; larger ones
  // while they are at most kSlack times the size of their last fill.
  constexpr std::size_t kAlwaysKept = std::size_t{8} << 20;
  constexpr std::size_t kSlack = 4;
  if (buf && buf.use_count() == 1 && (buf->capacity() <= kAlwaysKept || buf->capacity() / kSlack <= buf->size())) {
    buf->clear();
    return true;
  }
  buf = std::make_shared<Bytes>();
  return false;
}

// ---- FslMemory ----

namespace {

// The view of every empty entry. Never destroyed: views of it may outlive
// the static objects of the process.
const SharedBytes& emptyBytes() {
  static const auto* empty = new SharedBytes(std::make_shared<const Bytes>());
  return *empty;
}

}  // namespace

// One entry of the table; also the handle that Create gives out.
//
// The content is in one of two places: own_, a buffer only this entry
// refers to, which Write appends to in place; or view_, a buffer that may
// be shared with readers' views or with the caller of WriteFileShared, and
// so is never changed. Write moves shared content into a buffer of its own
// first. Both empty means empty content.
class FslMemory::file final : public IFile {
 public:
  Error Close() override { return {}; }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (!own_) {
      auto fresh = std::make_shared<Bytes>();
      if (view_) {
        fresh->reserve(view_->size() + data.size());
        fresh->assign(view_->begin(), view_->end());
      }
      own_ = std::move(fresh);
      view_.reset();
    }
    own_->insert(own_->end(), data.begin(), data.end());
    return {data.size(), {}};
  }

  // A view of the content. From here on the content is shared, so a later
  // Write copies it before appending.
  SharedBytes share() {
    if (own_) view_ = std::move(own_);
    return view_ ? view_ : emptyBytes();
  }

  // Makes data (null: nothing) the content. Gives the content it held, for
  // the caller to let go of outside the table's lock.
  SharedBytes replace(SharedBytes data) {
    SharedBytes old;
    if (own_) {
      old = std::move(own_);
    } else {
      old = std::move(view_);
    }
    own_.reset();
    view_ = std::move(data);
    return old;
  }

 private:
  std::shared_ptr<Bytes> own_;
  SharedBytes view_;
};

std::shared_ptr<FslMemory::file> FslMemory::openFile(const std::string& name, SharedBytes* dropped) {
  auto it = files_.find(name);
  if (it != files_.end()) {
    *dropped = it->second->replace(nullptr);
    return it->second;
  }
  auto f = std::make_shared<file>();
  files_.emplace(name, f);
  return f;
}

Result<std::shared_ptr<IFile>> FslMemory::Create(const std::string& name) {
  SharedBytes dropped;
  std::shared_ptr<file> f;
  {
    std::lock_guard lock(mu_);
    f = openFile(name, &dropped);
  }
  return {std::move(f), {}};
}

Error FslMemory::MkdirAll(const std::string&, std::uint32_t) { return {}; }

Result<SharedBytes> FslMemory::ReadFileShared(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return {nullptr, ErrNotFound()};
  return {it->second->share(), {}};
}

Result<Bytes> FslMemory::ReadFile(const std::string& name) {
  // The copy is made from the view, after the lock is released.
  auto [view, err] = ReadFileShared(name);
  if (err) return {{}, err};
  return {Bytes(*view), {}};
}

// In the operations below that drop entries, what is dropped is declared
// before the lock, so that it goes after the lock is released.

Error FslMemory::Remove(const std::string& name) {
  std::shared_ptr<file> dropped;
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return ErrNotFound();
  dropped = std::move(it->second);
  files_.erase(it);
  return {};
}

Error FslMemory::RemoveAll(const std::string& path) {
  const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
  std::vector<std::shared_ptr<file>> dropped;
  std::lock_guard lock(mu_);
  // The table is ordered byte by byte, so the names that begin with prefix
  // form one run starting at the first name not less than it.
  auto first = files_.lower_bound(prefix);
  auto last = first;
  for (; last != files_.end() && last->first.compare(0, prefix.size(), prefix) == 0; ++last) {
    dropped.push_back(std::move(last->second));
  }
  files_.erase(first, last);
  return {};
}

Error FslMemory::Rename(const std::string& oldName, const std::string& newName) {
  std::shared_ptr<file> replaced;
  std::lock_guard lock(mu_);
  auto it = files_.find(oldName);
  if (it == files_.end()) return ErrNotFound();
  std::shared_ptr<file> f = std::move(it->second);
  files_.erase(it);
  std::shared_ptr<file>& slot = files_[newName];
  replaced = std::move(slot);
  slot = std::move(f);
  return {};
}

Error FslMemory::WriteFile(const std::string& name, std::span<const std::uint8_t> data, std::uint32_t) {
  SharedBytes dropped;
  std::shared_ptr<file> f;
  {
    std::lock_guard lock(mu_);
    f = openFile(name, &dropped);
  }
  dropped.reset();
  auto [n, writeErr] = f->Write(data);
  Error closeErr = f->Close();
  return writeErr ? writeErr : closeErr;
}

Error FslMemory::WriteFileShared(const std::string& name, SharedBytes data, std::uint32_t) {
  SharedBytes dropped;
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.emplace(name, std::make_shared<file>()).first;
  dropped = it->second->replace(std::move(data));
  return {};
}

// ---- package values ----

const std::shared_ptr<IFileSystemLayer>& sharedDiskLayer() {
  static const auto* layer = new std::shared_ptr<IFileSystemLayer>(std::make_shared<FslDisk>());
  return *layer;
}

const std::shared_ptr<IFileSystemLayer>& sharedMemoryLayer() {
  static const auto* layer = new std::shared_ptr<IFileSystemLayer>(std::make_shared<FslMemory>());
  return *layer;
}

}  // namespace filesystemlayer
