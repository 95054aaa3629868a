#pragma once
// The ways persistence touches files: an atomic replacing writer, a whole-file reader, and the
// small POSIX steps the durable store shares with them. Their failures are FileErrors, which
// keep the operating system's reason beside the message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace taverin {

// A file operation that failed: its message as the snapshot service words it, and the operating
// system's reason (errno), which the message leaves out.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Why error happened, for a message that already names the file: the operating system's reason
// for a FileError, the message itself for anything else.
std::string reason_of(const std::exception& error);

// Writes a new file beside the target and renames it over the target only once it is complete
// and on disk, so the target always holds either its old content or the whole new one. Until
// commit succeeds nothing at the target changes; a writer destroyed without a successful commit
// removes its temporary file. The temporary file is named after the target and stays locked
// while its writer lives, so a later writer to the same target removes the temporary files of
// writers that were killed, and only those. Not copyable: it owns an open file.
class AtomicFileWriter {
 public:
  // Creates the temporary file in the target's directory, with the target's permissions when
  // the target exists. Throws "cannot open" when the target cannot be replaced by a file (a
  // directory, a file without write permission) or the temporary file cannot be created.
  explicit AtomicFileWriter(std::string target);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Buffers the bytes; throws "persistence: write failed" when a full buffer cannot be written.
  void write(const void* bytes, std::size_t size);
  // Writes what is buffered and syncs the file, without touching the target. Throws "write
  // failed for" the target on failure.
  void sync();
  // Syncs (when sync was not called), renames the file over the target and syncs the directory.
  // Throws "write failed for" the target on any failure; the target then holds its old content
  // unless only the final directory sync failed.
  void commit();

  // Bytes written so far, and their CRC32C.
  std::uint64_t size() const { return size_; }
  std::uint32_t crc() const { return crc_; }

 private:
  void flush_buffer();
  void discard();

  std::string target_;
  std::string temporary_;
  int descriptor_ = -1;
  std::vector<char> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  bool synced_ = false;
};

// The whole content of the file at path. Throws "TemporalPersistence::load: cannot open" for a
// missing or unreadable file or a directory.
std::string read_whole_file(const std::string& path);

// Which file a name or descriptor stands for: its device and inode. A file replaced by a
// rename has a new identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path now; nothing when there is none.
std::optional<FileIdentity> identity_of(const std::string& path);

// A file open for reading at any offset, so that several passes can stream it without holding
// it whole. Not copyable: it owns an open file.
class FileReader {
 public:
  // Throws "TemporalPersistence::load: cannot open" for a missing or unreadable file or a
  // directory.
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // The file opened, whatever its name stands for since.
  const FileIdentity& identity() const { return identity_; }
  // Appends to out the bytes at [offset, offset + count), fewer where the file ends first, and
  // returns how many. Throws "cannot open" when reading fails.
  std::size_t read_at(std::uint64_t offset, std::size_t count, std::string& out) const;

 private:
  std::string path_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
};

// Removes the temporary files that writers of target killed before their commit left beside it;
// those of living writers stay.
void remove_abandoned_temporaries(const std::string& target);
// Writes every byte at offset, retrying short writes; false on failure (errno set).
bool write_all_at(int descriptor, const char* bytes, std::size_t size, std::uint64_t offset);
// Syncs a directory, so a rename or a new name inside it is on disk.
bool sync_directory(const std::string& directory);
// The directory part of path ("." without one).
std::string directory_of(const std::string& path);

}  // namespace taverin
