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
};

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

 private:
  class file;

  // The entry of name, emptied, or a new empty one. Called with mu_ held.
  std::shared_ptr<file> openFile(const std::string& name);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<file>> files_;
};

// A disk layer for whoever needs one; nothing in the program reads it.
const std::shared_ptr<IFileSystemLayer>& sharedDiskLayer();
// A memory layer with its own table; nothing in the program reads it.
const std::shared_ptr<IFileSystemLayer>& sharedMemoryLayer();

}  // namespace filesystemlayer
