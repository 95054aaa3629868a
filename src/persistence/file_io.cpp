#include "persistence/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "persistence/messages.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

constexpr std::size_t kIoBufferBytes = std::size_t{1} << 20;
constexpr int kTemporaryNameAttempts = 16;
constexpr mode_t kNewFileMode = 0666;  // Narrowed by the process umask, as for any new file.
constexpr mode_t kPermissionBits = 07777;

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int descriptor, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The rename is only durable once the directory entry itself is on disk.
bool sync_directory(const std::string& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = ::fsync(descriptor) == 0;
  ::close(descriptor);
  return synced;
}

// Renaming over the target would succeed where opening it for writing would not; refuse those
// targets as opening them would.
bool target_is_replaceable(const std::string& target, struct stat& existing, bool& exists) {
  if (target.find('\0') != std::string::npos) return false;
  exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists) return errno == ENOENT;
  return !S_ISDIR(existing.st_mode) && ::access(target.c_str(), W_OK) == 0;
}

std::string temporary_name(const std::string& directory, std::random_device& random) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return directory + "/.taverin-snapshot-" + suffix + ".tmp";
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string target)
    : target_(std::move(target)), buffer_(kIoBufferBytes) {
  struct stat existing {};
  bool exists = false;
  if (!target_is_replaceable(target_, existing, exists)) {
    throw std::runtime_error(messages::save_cannot_open(target_));
  }
  std::random_device random;
  const std::string directory = directory_of(target_);
  for (int attempt = 0; attempt < kTemporaryNameAttempts && descriptor_ < 0; ++attempt) {
    std::string name = temporary_name(directory, random);
    descriptor_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (descriptor_ >= 0) temporary_ = std::move(name);
    if (descriptor_ < 0 && errno != EEXIST) break;
  }
  if (descriptor_ < 0) throw std::runtime_error(messages::save_cannot_open(target_));
  if (exists && ::fchmod(descriptor_, existing.st_mode & kPermissionBits) != 0) {
    discard();
    throw std::runtime_error(messages::save_cannot_open(target_));
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

void AtomicFileWriter::discard() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void AtomicFileWriter::write(const void* bytes, std::size_t size) {
  const char* source = static_cast<const char*>(bytes);
  if (size > buffer_.size() - buffered_) {
    flush_buffer();
    if (size >= buffer_.size()) {
      if (!write_all(descriptor_, source, size)) {
        throw std::runtime_error(std::string(messages::kWriteFailed));
      }
      return;
    }
  }
  std::memcpy(buffer_.data() + buffered_, source, size);
  buffered_ += size;
}

void AtomicFileWriter::flush_buffer() {
  if (!write_all(descriptor_, buffer_.data(), buffered_)) {
    throw std::runtime_error(std::string(messages::kWriteFailed));
  }
  buffered_ = 0;
}

void AtomicFileWriter::commit() {
  const bool synced =
      write_all(descriptor_, buffer_.data(), buffered_) && ::fsync(descriptor_) == 0;
  const bool closed = ::close(descriptor_) == 0;
  descriptor_ = -1;
  if (!synced || !closed || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw std::runtime_error(messages::save_write_failed(target_));
  }
  temporary_.clear();  // Now the target's name: nothing left to remove.
  if (!sync_directory(directory_of(target_))) {
    throw std::runtime_error(messages::save_write_failed(target_));
  }
}

FileReader::FileReader(const std::string& path) : buffer_(kIoBufferBytes) {
  struct stat status {};
  if (path.find('\0') == std::string::npos) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || S_ISDIR(status.st_mode)) {
    if (descriptor_ >= 0) ::close(descriptor_);
    throw std::runtime_error(persistence_messages::load_cannot_open(path));
  }
}

FileReader::~FileReader() {
  ::close(descriptor_);
}

std::size_t FileReader::read(char* out, std::size_t size) {
  std::size_t copied = 0;
  while (copied < size) {
    if (position_ == filled_ && !refill()) break;
    const std::size_t chunk = std::min(size - copied, filled_ - position_);
    std::memcpy(out + copied, buffer_.data() + position_, chunk);
    position_ += chunk;
    copied += chunk;
  }
  return copied;
}

bool FileReader::refill() {
  ssize_t got;
  do {
    got = ::read(descriptor_, buffer_.data(), buffer_.size());
  } while (got < 0 && errno == EINTR);
  position_ = 0;
  filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  return filled_ > 0;
}

}  // namespace taverin
