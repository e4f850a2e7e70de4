// One interface in front of the two places where the streaming side keeps
// files: the disk and memory.
//
// `IFileSystemLayer` is what callers hold; they never need to know which
// kind they have. `FslDisk` passes every operation straight to the
// operating system and gives its errors unchanged (as platform::Error::Sys
// values, so `Errno()` tells the cause). `FslMemory` keeps a table from
// name to bytes: names are plain keys (no directories, no path cleaning, no
// permissions; "cam/a.ts" and "cam//a.ts" are two entries), and its one
// failure is the shared not-found error `ErrNotFound()`, compared by
// identity.
//
// Thread contract:
// - `FslDisk` has no state; any thread may use any instance. A disk handle
//   (`IFile`) is used by one thread at a time.
// - `FslMemory` guards its table with one mutex, so any thread may call any
//   operation at any time. The bytes of one entry are not guarded by it:
//   a handle's `Write`, and so the append step of `WriteFile`, runs outside
//   the mutex. One name is therefore written by one thread at a time, and
//   not read or written by another thread while that write runs.
//   The mutex is held only to look up and change the table: content is
//   copied (`ReadFile`, `WriteFile`) and dropped (`Remove`, `RemoveAll`, a
//   `Rename` onto a name, `Create` or a write over a name) after it is
//   released, so a large entry never keeps other threads waiting.
// - A `SharedBytes` view never changes once it is handed out, so any number
//   of threads may read one at once. The buffer a caller gives to
//   `WriteFileShared` must not be changed while anyone else refers to it
//   (see `WriteFileShared` and `ReclaimBuffer` for the contract).
// - The package values (`ErrNotFound`, `sharedDiskLayer`,
//   `sharedMemoryLayer`) are made on first use, safely from any thread, and
//   never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace filesystemlayer {

// The content of a file.
using Bytes = std::vector<std::uint8_t>;

// A read-only view of a whole file's content, shared by everyone who holds
// it. Never null when a read succeeds; the bytes it shows never change.
using SharedBytes = std::shared_ptr<const Bytes>;

// The kind of a layer.
enum class FslType : int {
  Disk = 1,
  Memory = 2,
};

// A handle of an open file.
class IFile {
 public:
  virtual ~IFile() = default;
  virtual platform::Error Close() = 0;
  // Writes all of data; gives the number of bytes written.
  virtual platform::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

class IFileSystemLayer {
 public:
  virtual ~IFileSystemLayer() = default;

  // Opens name for reading and writing, created when missing and emptied
  // when it exists.
  virtual platform::Result<std::shared_ptr<IFile>> Create(const std::string& name) = 0;
  // Creates path and every missing parent; an existing directory is success.
  virtual platform::Error MkdirAll(const std::string& path, std::uint32_t perm) = 0;
  // The whole content of name, as a copy owned by the caller.
  virtual platform::Result<Bytes> ReadFile(const std::string& name) = 0;
  // Removes one file (or, on disk, one empty directory).
  virtual platform::Error Remove(const std::string& name) = 0;
  // Removes path and everything below it; nothing to remove is success.
  virtual platform::Error RemoveAll(const std::string& path) = 0;
  virtual platform::Error Rename(const std::string& oldName, const std::string& newName) = 0;
  virtual FslType Type() const = 0;
  // Replaces the content of name with data, creating it when missing.
  virtual platform::Error WriteFile(const std::string& name, std::span<const std::uint8_t> data,
                                    std::uint32_t perm) = 0;

  // The whole content of name as a shared read-only view. The memory layer
  // hands out the entry's own bytes without copying them: the view stays
  // valid, and unchanged, after the entry is removed, renamed or written
  // over. The disk layer gives a view of a freshly read buffer. A missing
  // name gives the same error as ReadFile and a null view.
  virtual platform::Result<SharedBytes> ReadFileShared(const std::string& name) = 0;
  // As WriteFile, with data given as a shared buffer (null is taken as no bytes). The memory
  // layer keeps data itself as the entry's content, without copying it, and
  // hands that same buffer to ReadFileShared; a later append through a
  // handle copies it first. The disk layer writes the bytes as WriteFile.
  //
  // Contract for the caller: from this call on, the bytes of data must not
  // change while anyone but the caller refers to the buffer: the layer (the
  // memory layer until the entry is removed, written over or renamed away)
  // and every reader's view. ReclaimBuffer tells when that time is over.
  virtual platform::Error WriteFileShared(const std::string& name, SharedBytes data,
                                          std::uint32_t perm) = 0;
};

// Makes buf a buffer that only the caller refers to, ready to be filled
// again, so that a caller that stages buffers of about the same size one
// after another allocates no new one each time:
//   auto buf = std::make_shared<Bytes>();
//   loop: ReclaimBuffer(buf); fill *buf; WriteFileShared(name, buf, perm);
//         hand over, readers take and drop their views; Remove(name).
// When buf is the only reference to its buffer (use_count() == 1), the
// buffer is emptied and kept, with its capacity; otherwise (the entry is
// still in a layer, or a view of it is still held somewhere) buf becomes a
// new empty buffer and the old one is left to those who still hold it. A
// null buf becomes a new empty buffer. Gives true when the buffer was kept.
//
// A room far beyond what the buffer last held (more than 4 times its size,
// and more than 8 MiB) is not kept either: it was made for one much larger
// fill, and is given back rather than held while small fills follow. After
// one very large fill among small ones the room goes at the next call but
// one, once a small fill has followed it.
//
// The reference count alone does not order memory between threads: the
// buffer may be reused only when every other holder dropped its reference
// on the calling thread, or on a thread that has synchronised with it
// since (a mutex, a join, a queue). Removing the entry from a layer on the
// calling thread counts as such a drop.
bool ReclaimBuffer(std::shared_ptr<Bytes>& buf);

// The memory layer's one failure, "mivo filesystemlayer: not found": no
// entry of that name. Every memory layer gives this same value.
const platform::Error& ErrNotFound();

// Straight operating-system calls. Create makes files with permission bits
// 0666, WriteFile and MkdirAll with the bits given (all before the process's
// file-creation mask).
class FslDisk final : public IFileSystemLayer {
 public:
  platform::Result<std::shared_ptr<IFile>> Create(const std::string& name) override;
  platform::Error MkdirAll(const std::string& path, std::uint32_t perm) override;
  platform::Result<Bytes> ReadFile(const std::string& name) override;
  platform::Error Remove(const std::string& name) override;
  platform::Error RemoveAll(const std::string& path) override;
  platform::Error Rename(const std::string& oldName, const std::string& newName) override;
  FslType Type() const override { return FslType::Disk; }
  platform::Error WriteFile(const std::string& name, std::span<const std::uint8_t> data,
                            std::uint32_t perm) override;
  platform::Result<SharedBytes> ReadFileShared(const std::string& name) override;
  platform::Error WriteFileShared(const std::string& name, SharedBytes data, std::uint32_t perm) override;
};

// A locked table from name to bytes. Permission bits are ignored, MkdirAll
// does nothing, and RemoveAll(path) drops every name that begins with path
// followed by "/" (path itself when it already ends in "/", so an empty path
// drops every name that begins with "/").
class FslMemory final : public IFileSystemLayer {
 public:
  // Create hands out the table's own entry: writes through the handle are
  // what later reads of the name see.
  platform::Result<std::shared_ptr<IFile>> Create(const std::string& name) override;
  platform::Error MkdirAll(const std::string& path, std::uint32_t perm) override;
  platform::Result<Bytes> ReadFile(const std::string& name) override;
  platform::Error Remove(const std::string& name) override;
  platform::Error RemoveAll(const std::string& path) override;
  // Replaces an entry that already has newName.
  platform::Error Rename(const std::string& oldName, const std::string& newName) override;
  FslType Type() const override { return FslType::Memory; }
  platform::Error WriteFile(const std::string& name, std::span<const std::uint8_t> data,
                            std::uint32_t perm) override;
  // The entry's bytes themselves; no copy.
  platform::Result<SharedBytes> ReadFileShared(const std::string& name) override;
  // The entry refers to data itself; no copy.
  platform::Error WriteFileShared(const std::string& name, SharedBytes data, std::uint32_t perm) override;

 private:
  class file;

  // The entry of name, emptied, or a new empty one. Called with mu_ held;
  // the content it held moves to *dropped, to be let go after mu_ is
  // released.
  std::shared_ptr<file> openFile(const std::string& name, SharedBytes* dropped);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<file>> files_;
};

// A disk layer for whoever needs one; nothing in the program reads it.
const std::shared_ptr<IFileSystemLayer>& sharedDiskLayer();
// A memory layer with its own table; nothing in the program reads it.
const std::shared_ptr<IFileSystemLayer>& sharedMemoryLayer();

}  // namespace filesystemlayer
