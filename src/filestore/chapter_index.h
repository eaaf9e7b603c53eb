#pragma once
// The store's memory of each novel's chapter listing. Per novel it keeps what the listings read:
// the novel's record (for its volume order and totals), the volumes' records with their chapter
// orders, the entries of the "volumes" folder and of every "chapters" folder, and the front matter
// of every chapter's "content.md" (everything but the text; no text is held). Each item carries
// the stamp of the file or folder it came from (device, inode, size, modification and change
// times in nanoseconds), and every use compares the stamps with the disk and reads again only
// what changed, so a file that another program edits, copies in or removes is read again:
//  - a listing checks every stamp, each chapter's "content.md" included;
//  - lookups, positions and totals check the novel's and the volumes' "meta.md", the "volumes"
//    folder and the "chapters" folders, not every chapter file (the chapter looked up is checked
//    and read whole). A chapter file that another program rewrites in place is seen by them once
//    a listing has read it again. The store's own chapter writes tell the index, which reads that
//    one file again on its next use.
// A stamp taken less than kRacyWindow after its file last changed may hide a second change in the
// same tick of the file system's clock that keeps the size and the inode: such an item is read
// again on every check until its stamp is older than that, unless the stamp is the one the
// store's own write left. The store dates the files it writes one step below the file system's
// time of the write (a time that no later write can give them), and its writes tell the index
// the stamp they left; a file that still shows that stamp is as the store wrote it, and a change
// by another program, even within the same tick, shows in its modification time. A "chapters"
// folder that the store changed itself is trusted the same way where the file system counts a
// folder's subfolders in its link count (the stamp holds that count, so a chapter folder made
// or removed by another program shows). Not caught: a change that keeps size, inode and both
// times (the change time cannot be set by programs, so only a clock set back allows it), a
// chapter folder renamed by another program within the tick of the store's own change of its
// "chapters" folder, and file systems whose times are coarser than the window.
//
// The index has its own mutex per novel; it is taken inside the novel's mutex by the writers and
// alone by the readers, and nothing is called under it that takes another lock of the store.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/unique_fd.h"

namespace filestore {

inline constexpr int64_t kRacyWindowNanos = 2'000'000'000;
// Sets the window for the whole process (tests set 0 to see what the stamps alone catch).
void SetRacyWindowNanos(int64_t nanos);
int64_t RacyWindowNanos();

// What stat gives of a file or folder, enough to tell that it changed.
struct FileStamp {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t nlink = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);
// The stamp of a status a write gave back (none when its st_ino is 0).
FileStamp StampOf(const struct stat& st);

class NovelChapterIndex;

// The indexes of all novels, keyed by the novel's folder (so a changed data folder starts afresh).
class ChapterIndexes {
 public:
  ChapterIndexes();
  ~ChapterIndexes();
  std::shared_ptr<NovelChapterIndex> For(const std::string& novel_path);
  // The entries of the "novels" folder `root` as ReadDirSorted gives them, kept with the folder's
  // stamp and read again only when that changed (as the index keeps the "volumes" folders).
  util::Result<std::vector<DirEntry>> NovelsFolder(const std::string& root);
  // True when an index of the novel in that folder is kept.
  bool Knows(const std::string& novel_path);
  // Drops what is kept of the novel in that folder (it is deleted); a reader that holds its index
  // still finishes with it.
  void Forget(const std::string& novel_path);
  // Drops every novel's index (the store has moved to another folder).
  void ForgetAll();

 private:
  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<NovelChapterIndex>> by_path_ GUARDED_BY(mu_);
  util::Mutex folder_mu_;
  bool folder_read_ GUARDED_BY(folder_mu_) = false;
  bool folder_racy_ GUARDED_BY(folder_mu_) = false;
  std::string folder_path_ GUARDED_BY(folder_mu_);
  FileStamp folder_stamp_ GUARDED_BY(folder_mu_);
  std::vector<DirEntry> folder_entries_ GUARDED_BY(folder_mu_);
};

struct ChapterTotals {
  int64_t count = 0;
  int64_t words = 0;
};

// Where a chapter id was found by a lookup.
struct ChapterLocation {
  std::string volume_id;
  std::string dir;               // the chapter's folder
  std::optional<int64_t> index;  // its position in the listing, when asked for and listed
  // Its "content.md" as the lookup found it, with the status fstat gave, when the lookup was
  // asked to open it (and could: otherwise not valid).
  util::UniqueFd file;
  struct stat file_status {};
};

// Whether a lookup opens the chapter's file (for a caller that reads it next) or only looks at it.
enum class ChapterFile { kLook, kOpen };

// Every chapter without its text, in reading order, `index` and `volume_id` set.
util::Result<std::vector<Chapter>> IndexedChapters(FileStore& fs, const std::string& novel_id);
// The volumes in the order ListVolumes gives.
util::Result<std::vector<Volume>> IndexedVolumes(FileStore& fs, const std::string& novel_id);
// The first volume (in volume order) whose folder holds the chapter id with a "content.md", and,
// with with_index, the position in the listing of the first chapter that carries this id.
util::Result<ChapterLocation> LocateChapter(FileStore& fs, const std::string& novel_id, const std::string& chapter_id,
                                            bool with_index, ChapterFile file = ChapterFile::kLook);
// The stored id of the chapter at the 1-based position; "chapter not found at index %d".
util::Result<std::string> ChapterIdAt(FileStore& fs, const std::string& novel_id, int64_t index);
// How many chapters with a summary IndexedChapterWindow gives before the window.
inline constexpr int kWindowSummaries = 3;
// A few chapters of the listing without a whole listing: those at positions first..last, and the
// latest kWindowSummaries chapters before position summaries_before whose summary is not empty,
// in reading order, without their text, `index` and `volume_id` set as ListChapters sets them.
// The chapters given are checked against their files; the others as lookups check them. With
// `novel`, the novel's record (as GetNovel reads it, checked with the rest) is stored there.
util::Result<std::vector<Chapter>> IndexedChapterWindow(FileStore& fs, const std::string& novel_id, int64_t first,
                                                        int64_t last, int64_t summaries_before,
                                                        Novel* novel = nullptr);
// The novel's record and the count and word sum of its listed chapters.
util::Result<std::pair<Novel, ChapterTotals>> IndexedTotals(FileStore& fs, const std::string& novel_id);
// The position in the listing (1-based) of the first chapter that carries each stored id, and how
// many chapters are listed: what ListChapters gives as `index`, checked as lookups check it.
struct ChapterPlaces {
  std::unordered_map<std::string, int64_t> first_index;
  int64_t count = 0;
};
util::Result<ChapterPlaces> IndexedPlaces(FileStore& fs, const std::string& novel_id);
// The record of the novel in the folder (the store's folder of that id) as readNovelMeta reads
// it, kept with the stamp of its "meta.md" and read again only when that changed (checked on
// every call; "novel not found" without the file).
util::Result<Novel> RememberedNovel(FileStore& fs, const std::string& novel_dir, const std::string& novel_id);
// The text of the novel's "style_features.md" in the folder (empty when there is none), kept
// with the file's stamp like RememberedNovel's record; errors as util::ReadFile gives them.
util::Result<std::string> RememberedStyleNotes(const FileStore& fs, const std::string& novel_dir);
// The store has just written that file, leaving the stamp `left` (none when not known).
void NoteStyleNotesWritten(const FileStore& fs, const std::string& novel_dir, const FileStamp& left);
// The store has just written this chapter's "content.md", leaving the stamp `left` (none when
// not known): it is read again on the next use, and a file that still shows that stamp is the
// store's own.
void NoteChapterWritten(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                        const std::string& chapter_id, const FileStamp& left = {});
// How many files and folders the novel's index has read from the disk so far.
int64_t IndexReads(FileStore& fs, const std::string& novel_id);
// The store has just written a volume's or the novel's "meta.md", leaving the stamp `left`.
void NoteVolumeMetaWritten(FileStore& fs, const std::string& novel_id, const std::string& volume_id,
                           const FileStamp& left);
void NoteNovelMetaWritten(FileStore& fs, const std::string& novel_id, const FileStamp& left);
// The store has just made a volume's folder in the novel's "volumes" folder.
void NoteVolumeFolderMade(FileStore& fs, const std::string& novel_id);

}  // namespace filestore
