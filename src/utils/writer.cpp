/*
 * Implements the stdio and in-memory writers, each holding its own mutex for the length of a
 * write.
 */
#include "utils/writer.h"

#include <cerrno>

namespace brindlemo::utils {

Result<size_t> FileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f_);
  // Saved before fflush, which may overwrite errno.
  int err = errno;
  std::fflush(f_);
  if (n != bytes.size()) return Error::FromErrno("write", err);
  return n;
}

int FileWriter::Fd() const { return f_ ? fileno(f_) : -1; }

void FileWriter::Flush() {
  std::lock_guard lock(mu_);
  std::fflush(f_);
}

std::shared_ptr<Writer> StdoutWriter() {
  // One instance per process, so all callers share the mutex that keeps their writes apart.
  static const auto w = std::make_shared<FileWriter>(stdout);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FileWriter>(stderr);
  return w;
}

Result<size_t> StringWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  return bytes.size();
}

std::string StringWriter::Contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string StringWriter::Take() {
  std::lock_guard lock(mu_);
  std::string out;
  // Swapping under the lock means no concurrent write falls between reading and emptying.
  out.swap(buf_);
  return out;
}

}  // namespace brindlemo::utils
