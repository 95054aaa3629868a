/*
 * Replaces files atomically and reads them at chosen offsets, on plain POSIX calls. A writer
 * checks the target, clears leftovers, then creates a locked temporary file; bytes pass through
 * its buffer to that file, and sync must precede the rename that publishes it. The lock is the
 * sign of life on which writers and the cleanup agree, so it is held from creation until the
 * descriptor closes. Reading keeps no position: each read names its offset. Failures travel as
 * errno up to the point where a FileError is thrown, so cleanup there must not overwrite it.
 */
#include "persistence/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

#include "persistence/crc32c.h"
#include "persistence/messages.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

constexpr std::size_t kIoBufferBytes = std::size_t{1} << 20;
constexpr int kTemporaryNameAttempts = 16;
constexpr mode_t kNewFileMode = 0666;  // Narrowed by the process umask, as for any new file.
constexpr mode_t kPermissionBits = 07777;
constexpr std::string_view kTemporarySuffix = ".taverin-tmp";
// Keeps "." + base + "." + 8 hex digits + suffix within a file name's 255 bytes.
constexpr std::size_t kMaxBaseInTemporaryName = 200;

std::string base_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<dir>/.<base>." : every temporary file of this target starts so, followed by eight hex
// digits and the suffix.
std::string temporary_prefix(const std::string& target) {
  // For "data/db" this gives ".db.". The append takes at most 200 bytes of the base, so the
  // longest temporary name is 1 + 200 + 1 + 8 + 12 = 222 bytes.
  std::string prefix(1, '.');
  prefix.append(base_name_of(target), 0, kMaxBaseInTemporaryName);
  prefix.push_back('.');
  return prefix;
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  // The exact length keeps targets apart whose names start alike: for target "a" the prefix ".a."
  // also begins ".a.b.0000002a.taverin-tmp", but that name has 25 bytes where 23 are expected, so
  // it is left to target "a.b".
  constexpr std::size_t kHexDigits = 8;
  return name.size() == prefix.size() + kHexDigits + kTemporarySuffix.size() &&
         name.starts_with(prefix) && name.ends_with(kTemporarySuffix);
}

}  // namespace

// A temporary file whose lock can be taken has no live writer: its writer was killed.
void remove_abandoned_temporaries(const std::string& target) {
  const std::string directory = directory_of(target);
  const std::string prefix = temporary_prefix(target);
  DIR* folder = ::opendir(directory.c_str());
  // Cleanup is best effort: a folder or file that cannot be opened is passed over, and the caller
  // is not told.
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    if (!is_temporary_of(entry->d_name, prefix)) continue;
    const std::string path = directory + "/" + entry->d_name;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) continue;
    // Without LOCK_NB this would wait for a living writer to finish. An flock belongs to the open
    // file, not the process, so a writer in this same process also keeps its temporary file.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(descriptor);
  }
  ::closedir(folder);
}

namespace {

// Renaming over the target would succeed where opening it for writing would not; refuse those
// targets as opening them would.
bool target_is_replaceable(const std::string& target, struct stat& existing, bool& exists) {
  // A NUL inside the name would end it early in c_str(), and the calls below would then act on
  // another path.
  if (target.empty() || target.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  exists = ::stat(target.c_str(), &existing) == 0;
  // A missing target is fine, as the rename will create it. Any other stat failure refuses the
  // target, with errno left for the caller's FileError.
  if (!exists) return errno == ENOENT;
  if (S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::access(target.c_str(), W_OK) == 0;
}

std::string temporary_name(const std::string& target, std::random_device& random) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
  return directory_of(target) + "/" + temporary_prefix(target) + digits +
         std::string(kTemporarySuffix);
}

// Creates and locks a new temporary file. A cleaner may have removed the name between the two
// steps (it took the lock first); then the file is unlinked and another name is tried.
int create_locked_temporary(const std::string& name) {
  const int descriptor =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (descriptor < 0) return -1;
  struct stat status {};
  // The lock call waits while a cleaner holds the file. Once it is granted, a link count of 0
  // shows that the cleaner removed the name, so a later rename from it could not work.
  if (::flock(descriptor, LOCK_EX) != 0 || ::fstat(descriptor, &status) != 0 ||
      status.st_nlink == 0) {
    ::close(descriptor);
    // Set after close, which may change errno; EEXIST is the one value that makes the constructor
    // try another name.
    errno = EEXIST;
    return -1;
  }
  return descriptor;
}

}  // namespace

std::string reason_of(const std::exception& error) {
  // An error number of 0 carries no system reason, so such a FileError falls back to its message.
  const auto* file_error = dynamic_cast<const FileError*>(&error);
  if (file_error && file_error->error_number() != 0) {
    return std::strerror(file_error->error_number());
  }
  return error.what();
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result is never empty for a non-empty
// path without a trailing slash.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all_at(int descriptor, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    // pwrite may store fewer bytes than asked: if 60 of 100 are written, the next round writes the
    // other 40 at offset + 60.
    const ssize_t written = ::pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool sync_directory(const std::string& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = ::fsync(descriptor) == 0;
  ::close(descriptor);
  return synced;
}

AtomicFileWriter::AtomicFileWriter(std::string target)
    : target_(std::move(target)), buffer_(kIoBufferBytes) {
  struct stat existing {};
  bool exists = false;
  if (!target_is_replaceable(target_, existing, exists)) {
    throw FileError(messages::save_cannot_open(target_), errno);
  }
  remove_abandoned_temporaries(target_);
  std::random_device random;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && descriptor_ < 0; ++attempt) {
    std::string name = temporary_name(target_, random);
    descriptor_ = create_locked_temporary(name);
    if (descriptor_ >= 0) temporary_ = std::move(name);
    // Only a taken or removed name is worth another try; other errors, such as a missing
    // directory, would recur with each name.
    if (descriptor_ < 0 && errno != EEXIST) break;
  }
  if (descriptor_ < 0) throw FileError(messages::save_cannot_open(target_), errno);
  // The mode given at creation is cut by the umask, while fchmod sets the old file's bits exactly:
  // a 0664 target stays 0664 even under umask 022.
  if (exists && ::fchmod(descriptor_, existing.st_mode & kPermissionBits) != 0) {
    const int reason = errno;
    // The destructor does not run when a constructor throws, so the temporary file is removed
    // here, after errno was saved from the calls that removal makes.
    discard();
    throw FileError(messages::save_cannot_open(target_), reason);
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

void AtomicFileWriter::discard() {
  // The name goes while the lock is still held. Both members are then reset, so a second call does
  // nothing.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void AtomicFileWriter::write(const void* bytes, std::size_t size) {
  const char* source = static_cast<const char*>(bytes);
  crc_ = crc32c_extend(crc_, source, size);
  // With 1,000,000 bytes buffered of 1,048,576, a write of 100,000 does not fit: the buffer is
  // flushed and the new bytes start it afresh. A write of a whole buffer or more skips the copy
  // and goes straight to the file.
  if (size > buffer_.size() - buffered_) {
    flush_buffer();
    if (size >= buffer_.size()) {
      if (!write_all_at(descriptor_, source, size, size_)) {
        throw FileError(std::string(messages::kWriteFailed), errno);
      }
      size_ += size;
      return;
    }
  }
  std::memcpy(buffer_.data() + buffered_, source, size);
  buffered_ += size;
  size_ += size;
}

void AtomicFileWriter::flush_buffer() {
  // size_ counts buffered bytes too, so the buffer's place in the file is size_ - buffered_.
  if (!write_all_at(descriptor_, buffer_.data(), buffered_, size_ - buffered_)) {
    throw FileError(std::string(messages::kWriteFailed), errno);
  }
  buffered_ = 0;
}

void AtomicFileWriter::sync() {
  if (!write_all_at(descriptor_, buffer_.data(), buffered_, size_ - buffered_) ||
      ::fsync(descriptor_) != 0) {
    throw FileError(messages::save_write_failed(target_), errno);
  }
  buffered_ = 0;
  // A later write does not clear this flag, and commit then skips its own sync, so all bytes must
  // be written before sync is called.
  synced_ = true;
}

void AtomicFileWriter::commit() {
  if (!synced_) sync();
  // Renamed while still open and locked, so no cleaner can take the name away first.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    // The temporary name is still set here, so the destructor removes the file.
    throw FileError(messages::save_write_failed(target_), errno);
  }
  temporary_.clear();  // Now the target's name: nothing left to remove.
  const bool closed = ::close(descriptor_) == 0;
  // Cleared before the check below can throw, so the destructor cannot close the same number
  // again.
  descriptor_ = -1;
  if (!closed || !sync_directory(directory_of(target_))) {
    throw FileError(messages::save_write_failed(target_), errno);
  }
}

FileReader::FileReader(const std::string& path) : path_(path) {
  struct stat status {};
  if (path.find('\0') == std::string::npos) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    errno = EINVAL;
  }
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || S_ISDIR(status.st_mode)) {
    // For a directory both open and fstat succeed and leave no useful errno, so the reason is
    // supplied here.
    const int reason = descriptor_ < 0 || !S_ISDIR(status.st_mode) ? errno : EISDIR;
    if (descriptor_ >= 0) ::close(descriptor_);
    throw FileError(messages::load_cannot_open(path), reason);
  }
  size_ = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  identity_ = {static_cast<std::uint64_t>(status.st_dev),
               static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat status {};
  // Any stat failure gives nothing, not only a missing file. Symbolic links are followed, so the
  // identity is that of the file they lead to.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

FileReader::~FileReader() {
  ::close(descriptor_);
}

std::size_t FileReader::read_at(std::uint64_t offset, std::size_t count, std::string& out) const {
  const std::size_t start = out.size();
  // Room for the full count is made first and cut back at the end: with 10 bytes in out, a count
  // of 100 and 30 bytes left in the file, out grows to 110, shrinks to 40, and 30 is returned.
  out.resize(start + count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::pread(descriptor_, out.data() + start + filled, count - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError(messages::load_cannot_open(path_), errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(start + filled);
  return filled;
}

std::string read_whole_file(const std::string& path) {
  // Asking for one byte more than the size makes an unchanged file end the loop at once: 100 bytes
  // answer a request for 101. Only a file that grew fills the request and is read on in steps of
  // this size.
  constexpr std::size_t kBeyondBytes = 4096;
  const FileReader file(path);
  std::string content;
  // The size it had when opened, and on to the end in case the file grew meanwhile.
  std::size_t asked = static_cast<std::size_t>(file.size()) + 1;
  while (file.read_at(content.size(), asked, content) == asked) asked = kBeyondBytes;
  return content;
}

}  // namespace taverin
