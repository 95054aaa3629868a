#include "persistence/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "persistence/file_io.h"
#include "persistence/journal.h"
#include "persistence/snapshot.h"

namespace taverin {
namespace {

constexpr std::string_view kJournalSuffix = "-journal";
constexpr std::string_view kLockSuffix = "-lock";

// Whether an exclusive lock is held on the file at lock_path now.
bool lock_is_held(const std::string& lock_path) {
  const int descriptor = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return false;
  // A shared lock conflicts with an exclusive one but not with another probe's. errno is read
  // before close, which may change it.
  const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(descriptor);  // Also drops the shared lock when it was taken.
  return held;
}

// Whether the file at path begins as a journal does.
bool holds_journal(const std::string& path) {
  try {
    const FileReader file(path);
    std::string start;
    file.read_at(0, kJournalMagic.size(), start);
    return start == kJournalMagic;
  } catch (const FileError&) {
    return false;
  }
}

// Whether path, which is store's own path followed by suffix, is a file of that store while no
// writer holds it open: its snapshot with a journal beside it, or its journal.
bool is_closed_store_file(const std::string& path, std::string_view suffix,
                          const std::string& store) {
  if (suffix.empty()) return identity_of(journal_path_of(store)).has_value();
  return suffix == kJournalSuffix && holds_journal(path);
}

bool counts_as_change(std::string_view body) {
  return !checkpoint_named(body) && !clock_named(body);
}

}  // namespace

std::string journal_path_of(const std::string& store) {
  return store + std::string(kJournalSuffix);
}

std::string lock_path_of(const std::string& store) {
  return store + std::string(kLockSuffix);
}

bool holds_snapshot(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

std::optional<OwningStore> store_owning(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::array<std::string_view, 3> suffixes{"", kJournalSuffix, kLockSuffix};
  std::optional<OwningStore> closed;
  for (const std::string_view suffix : suffixes) {
    if (!path.ends_with(suffix) || path.size() == suffix.size()) continue;
    std::string store = path.substr(0, path.size() - suffix.size());
    if (lock_is_held(lock_path_of(store))) return OwningStore{std::move(store), true};
    if (!closed && is_closed_store_file(path, suffix, store)) {
      closed = OwningStore{std::move(store), false};
    }
  }
  return closed;
}

std::string later_changes_beside(const std::string& path) {
  const std::string journal = journal_path_of(path);
  try {
    const std::string bytes = read_whole_file(journal);
    const JournalScan scan = scan_journal(bytes, journal);
    std::size_t changes = 0;
    for (const std::string_view body : scan.records) changes += counts_as_change(body) ? 1 : 0;
    // With another base the journal continues a different snapshot, so its records say nothing
    // about this one.
    if (changes == 0 || scan.header.base != SnapshotFile(path).identity()) return {};
    return "the journal " + journal + " beside " + path + " holds " + std::to_string(changes) +
           " later change(s) that this snapshot lacks; taverin.open(" + path +
           ", readonly=True) reads the whole store";
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace taverin
