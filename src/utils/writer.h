#pragma once
// A byte sink that log output and the progress bar write to.
//
// FileWriter wraps a stdio stream (standard output or error); StringWriter
// collects what is written, for tests. Fd() exposes the open file behind a
// writer so callers can ask whether it is a terminal; a writer that is not an
// open file answers -1.
//
// Every writer here is safe from any thread.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::utils {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all the bytes or fails; returns the number written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // The file descriptor behind the writer, or -1 when there is none.
  virtual int Fd() const { return -1; }
  // Hands buffered bytes to the operating system.
  virtual void Flush() {}
};

// Writes to a stdio stream and flushes after every write, so lines reach the
// terminal or a reading process at once. Does not own the stream.
class FileWriter : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  Result<size_t> Write(std::string_view bytes) override;
  int Fd() const override;
  void Flush() override;

 private:
  std::mutex mu_;
  std::FILE* f_;
};

// Standard output and standard error as shared writers.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Collects everything written. `fd` is what Fd() reports (tests pass an open
// descriptor of a character device to look like a terminal).
class StringWriter : public Writer {
 public:
  explicit StringWriter(int fd = -1) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }
  std::string Contents() const;
  // Returns what was written so far and empties the buffer.
  std::string Take();

 private:
  int fd_;
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// Drops everything.
class DiscardWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace brindlemo::utils
