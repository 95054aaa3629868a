#pragma once
// The two ways the snapshot service touches files: an atomic replacing writer and a buffered
// front-to-back reader. Each holds its file only for its own lifetime.

#include <cstddef>
#include <string>
#include <vector>

namespace taverin {

// Writes a new file beside the target and renames it over the target only once it is complete
// and on disk, so the target always holds either its old content or the whole new one. Until
// commit succeeds nothing at the target changes; a writer destroyed without a successful commit
// removes its temporary file. Not copyable: it owns an open file.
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
  // Writes what is buffered, syncs the file, renames it over the target and syncs the
  // directory. Throws "write failed for" the target on any failure; the target then holds its
  // old content unless only the final directory sync failed.
  void commit();

 private:
  void flush_buffer();
  void discard();

  std::string target_;
  std::string temporary_;
  int descriptor_ = -1;
  std::vector<char> buffer_;
  std::size_t buffered_ = 0;
};

// Reads a file front to back through a fixed buffer. Not copyable: it owns an open file.
class FileReader {
 public:
  // Throws "TemporalPersistence::load: cannot open" for a missing or unreadable file or a
  // directory.
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Copies up to size bytes into out; fewer only at the end of the file or on a read error.
  std::size_t read(char* out, std::size_t size);

 private:
  bool refill();

  int descriptor_ = -1;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace taverin
