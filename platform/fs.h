// Small file-system helpers over POSIX calls, shared by the packages that
// touch the disk directly. Errors are operating-system errors (Error::Sys).
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform::fs {

// Creates the directory `path` and every missing parent with `mode`
// (before the process's file-creation mask); trailing slashes are
// ignored. An existing directory is
// success; an existing non-directory fails with "mkdir <path>: not a
// directory". An empty path is success.
Error MkdirAll(const std::string& path, mode_t mode);

// MkdirAll that tells what it made: made(dir) is called right after each
// directory it creates, outermost first, and an error it gives ends
// MkdirAll with that error. A directory that already existed, or that
// someone else made meanwhile, is not passed on.
Error MkdirAll(const std::string& path, mode_t mode, const std::function<Error(const std::string& made)>& made);

// Makes the entries of directory `path` durable: opens it and fsyncs it,
// so that files and directories made or renamed in it survive a power
// loss.
Error SyncDir(const std::string& path);

// Writes all of data to fd: one write(2) call unless it is cut short, in
// which case the rest follows. `name` names the file in the error. When
// written is not null it receives the number of bytes that went out, also
// on failure.
Error WriteAll(int fd, std::string_view data, const std::string& name, std::size_t* written = nullptr);

// Writes all of data to standard output under one process-wide lock, so
// that whole texts written by several threads never mix, however long
// they are and whatever standard output is (a pipe takes at most its
// atomic size in one write). Every writer of the program's standard output
// goes through here.
Error WriteStdout(std::string_view data);

}  // namespace platform::fs
