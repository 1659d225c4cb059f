#pragma once
// StoreInstance: one open key-value store, its data file and meta file, the
// in-memory key index and the operations on it.
//
// A store is opened through StoreRegistry (store_registry.h), which owns every
// instance for the life of the registry. The content is loaded lazily by the
// first operation. Every operation takes the store mutex (mutex.h) and, in
// multi-process mode, the shared or exclusive flock on the meta file, then takes
// in what other processes wrote before it acts.
//
// Values carry no type tag. The typed setters encode as follows, and the typed
// getters decode whatever bytes are stored with the matching decoding:
//   Boolean  one byte 0x01 / 0x00          getBoolean: varint != 0
//   number   8-byte IEEE 754, little-end.  getNumber: the first 8 bytes
//   text     varint length + UTF-8 bytes   getString: length-wrapped, valid UTF-8
//   bytes    varint length + bytes         getBuffer: length-wrapped
// A read of a missing key, or of bytes that do not decode as asked, gives
// std::nullopt (decode failures are logged at error level).
//
// Keys are byte strings taken as given, U+0000 included; the script module passes
// text with its full length. An empty key is never stored.
//
// Every operation that writes returns a Status (status.h): OK once the change
// is in the files, else what failed and where. A write fails when the store
// cannot be loaded (a file that cannot be opened, mapped or read: the next
// operation tries the load again), the file cannot grow, a write-back cannot
// write and flush its copy (the content is then left as it was), the record
// would not fit the index fields (a key of more than about 64 KiB) or the
// content would pass 4 GiB, while the store refuses writes because its
// verified content did not decode (see writesRefused()), and after a flush of
// the store's files failed: the kernel may have dropped what it could not
// write, so the store refuses writes until it is opened again.
//
// Every file call goes through the Env of the StoreConfig (env/env.h).
//
// Files cut by another program. In multi-process mode every operation, under
// its process lock, compares the data file's length with the mapping (one
// fstat through the Env) and loads the store anew when the file is shorter, so
// a data file cut by a program that does not keep to the locks (`truncate`, a
// copy over it) fails or reloads the operation instead of faulting; only a cut
// that lands between that check and the operation's use of the mapping can
// still fault. In single-process mode the store trusts that no other program
// writes its files while it is open, and does not look: a data file cut under
// it faults (SIGBUS) at the next access past the new end.
//
// Encrypted stores (opened with a key) keep their content as one AES-128-CFB
// stream from the content start, under the iv of the meta file; the meta file,
// the data file's length and the digest (over the enciphered bytes) stay plain.
// A store opened with a wrong key reads as empty and refuses writes.
//
// The store is built from parts that each own one thing, each with its
// contract in its header: DataLog (data_log.h: the data file's mapping, the
// content length and its running digest), MetaFile (meta_file.h: the meta
// record, the write-back mark, the key check and the commit), StoreIndex
// (store_index.h: one index in front of the plain and the encrypted one),
// CipherStream (cipher_stream.h: the encrypted content's stream) and the
// write-back copy (write_back_copy.h). This class keeps the rules between them, split
// over files each with its contract at its top: store_instance.cc (the
// operations), store_loading.cc (loading, recovery, taking in other
// processes' changes), store_append.cc (appends and the rewrite from the
// content start), store_write_back.cc (growth, full write-back, trim, clear),
// store_commit.cc (the commit and the write-back copy around a rewrite) and
// store_encrypted.cc (every step where a plain and an encrypted store differ:
// decoding, the layout and rebuilding of a full write-back, the vector of new
// content, recrypt); the other files read the same for both kinds of store.
// docs/kvstore-design.md shows how they fit.
//
// Thread-safety: every public member may be called from any thread. The
// members are marked with the mutex that guards them and the functions with
// whether they take it or expect it held; clang's analysis checks both
// (docs/kvstore-design.md, "Locks").

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/advisory_lock.h"
#include "kvstore/cipher/content_cipher.h"
#include "kvstore/cipher_stream.h"
#include "kvstore/content_index.h"
#include "kvstore/data_log.h"
#include "kvstore/env/env.h"
#include "kvstore/encrypted_index.h"
#include "kvstore/index_entry.h"
#include "kvstore/load_report.h"
#include "kvstore/mapped_file.h"
#include "kvstore/meta_file.h"
#include "kvstore/meta_record.h"
#include "kvstore/mutex.h"
#include "kvstore/record_codec.h"
#include "kvstore/status.h"
#include "kvstore/store_index.h"
#include "kvstore/write_back_copy.h"

namespace quorvi::kvstore {

enum class StoreMode : unsigned { kSingleProcess = 1, kMultiProcess = 2 };

// What a StoreInstance is built from; StoreRegistry fills it in.
struct StoreConfig {
  std::string identifier;
  std::string dataPath;                      // the meta file is dataPath + ".crc"
  StoreMode mode = StoreMode::kSingleProcess;
  std::size_t expectedCapacity = 0;          // rounded up to whole pages here
  std::optional<std::string> encryptionKey;  // raw key bytes; not used by plain stores
  Env* env = Env::posix();                   // every file call; outlives the store
};

class StoreInstance {
 public:
  // Opens (creating when missing) and maps both files; failures are logged,
  // and the first operation tries again (its Status says why when it fails).
  explicit StoreInstance(StoreConfig config);
  ~StoreInstance();
  StoreInstance(const StoreInstance&) = delete;
  StoreInstance& operator=(const StoreInstance&) = delete;

  // --- writes ---------------------------------------------------------------
  [[nodiscard]] Status setBoolean(std::string_view key, bool value) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Status setNumber(std::string_view key, double value) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Status setString(std::string_view key, std::string_view utf8) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] Status setBuffer(std::string_view key, std::span<const std::uint8_t> bytes) ABSL_LOCKS_EXCLUDED(mutex_);
  // Stores `value` as the value bytes, unwrapped: what getRaw() gives back. For
  // tools that copy values whose encoding they cannot know (values carry no
  // type tag): an import of raw bytes, a recovery into a new store.
  [[nodiscard]] Status setRaw(std::string_view key, std::span<const std::uint8_t> value) ABSL_LOCKS_EXCLUDED(mutex_);

  // Appends a deletion record when the key is present. OK when the key is
  // absent afterwards; fails while the store refuses writes, present or not.
  Status remove(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  // Removes several keys and, when one was present, rewrites the content without
  // them and flushes it (an empty result clears the store).
  Status removeKeys(std::span<const std::string_view> keys) ABSL_LOCKS_EXCLUDED(mutex_);
  // Empties the store: the data file returns to its expected capacity, the
  // sequence is bumped and a fresh iv recorded. OK once the empty content is
  // committed and flushed (a file that could not be shrunk is only logged).
  Status clearAll() ABSL_LOCKS_EXCLUDED(mutex_);
  // Rewrites the live records and shrinks the data file towards their size.
  Status trim() ABSL_LOCKS_EXCLUDED(mutex_);
  // Flushes both files to disk, waiting when `wait` is set. A failed flush
  // puts the store in the state that refuses writes until it is opened again.
  Status sync(bool wait) ABSL_LOCKS_EXCLUDED(mutex_);
  // Changes the encryption: a non-empty `key` enciphers the store under that key
  // (re-enciphering it when it had another), none or empty removes encryption.
  // Each change rewrites every live record under a fresh iv. A key equal to the
  // current one (as the cipher reports it back) changes nothing. Fails when the
  // data file is unusable, the rewrite fails, or the store refuses writes; the
  // store then keeps its key and content.
  Status recrypt(std::optional<std::string_view> key) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] bool encrypted() ABSL_LOCKS_EXCLUDED(mutex_);

  // --- reads ----------------------------------------------------------------
  [[nodiscard]] std::optional<bool> getBoolean(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<double> getNumber(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<std::string> getString(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> getBuffer(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  // The same bytes copied into `*value`, reusing its storage: a read that
  // allocates nothing once `*value` is large enough. False (and `*value`
  // unchanged) when the key is missing or its value does not decode.
  bool getBuffer(std::string_view key, std::string* value) ABSL_LOCKS_EXCLUDED(mutex_);
  // The stored value bytes (without an expire stamp), undecoded.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> getRaw(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] bool contains(std::string_view key) ABSL_LOCKS_EXCLUDED(mutex_);
  // Every live key, in no particular order.
  [[nodiscard]] std::vector<std::string> allKeys() ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::size_t count() ABSL_LOCKS_EXCLUDED(mutex_);

  // --- state, for tools and tests -------------------------------------------
  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  // The paths are fixed at construction: read without the mutex.
  [[nodiscard]] const std::string& dataPath() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return dataLog_.path(); }
  [[nodiscard]] const std::string& metaPath() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return metaFile_.path(); }
  [[nodiscard]] bool multiProcess() const { return multiProcess_; }
  [[nodiscard]] std::size_t expectedCapacity() const { return expectedCapacity_; }
  // Content length and data file size after taking in other processes' changes.
  [[nodiscard]] std::size_t actualSize() ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::size_t fileSize() ABSL_LOCKS_EXCLUDED(mutex_);
  // The in-memory meta record after taking in other processes' changes.
  [[nodiscard]] MetaRecord metaRecord() ABSL_LOCKS_EXCLUDED(mutex_);
  // True while the store refuses writes: its content verified against the meta
  // digest but did not decode, so a write would rebuild it from an empty index
  // and lose every record. clearAll() lifts it.
  [[nodiscard]] bool writesRefused() ABSL_LOCKS_EXCLUDED(mutex_);
  // What this instance did since it was opened, for tests and tools that
  // observe its work without reading its log. Takes only the store mutex.
  struct Counters {
    std::uint64_t fullLoads = 0;        // loads of the whole content
    std::uint64_t cacheDrops = 0;       // in-memory state dropped for a full load
    std::uint64_t appendedLoads = 0;    // other processes' appends taken in without a full load
    std::uint64_t recordsAppended = 0;  // records (sets and deletions) this instance appended
    std::uint64_t writeBacks = 0;       // full write-backs this instance committed
  };
  [[nodiscard]] Counters counters() ABSL_LOCKS_EXCLUDED(mutex_);

  // --- inspection (store_inspection.h) --------------------------------------
  // What the last full load found and did; loads the store first when it
  // still needs loading.
  [[nodiscard]] LoadReport loadReport() ABSL_LOCKS_EXCLUDED(mutex_);
  // One key of the index with its value as a read sees it.
  struct ListedValue {
    std::string key;
    std::vector<std::uint8_t> value;  // without the expire stamp
    std::uint32_t expiresAt = 0;      // 0 = never (or no expiry)
    bool expired = false;             // a read would delete it
    bool missing = false;             // too short for its stamp: a read finds nothing
    std::size_t recordLength = 0;     // bytes of its record in the content
  };
  // Every key the index holds, in no particular order. Deletes nothing.
  [[nodiscard]] std::vector<ListedValue> listValues() ABSL_LOCKS_EXCLUDED(mutex_);
  struct WrittenRecords {
    std::size_t records = 0;       // records of the written region, as far as they decode
    std::size_t holderLength = 0;  // bytes of its size holder
  };
  // The records of the region the last load found written (LoadReport), deletion
  // and replaced records included, counted by the record walk of the load.
  [[nodiscard]] WrittenRecords countWrittenRecords() ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // The value bytes of one write (record_codec.h); setValue adds the expire
  // stamp while expiry is on.
  using ValueSpec = RecordValue;
  struct RecordShape {
    std::size_t valueLength = 0;
    std::size_t headerLength = 0;
    std::size_t length = 0;
  };
  // Where a full write-back puts things: the content length, the size holder
  // length and, for an encrypted store, the length of the records of short
  // values (isShortValue), which it encodes anew behind the moved runs.
  struct Prepared {
    std::size_t size = 0;
    std::size_t holderLength = format::kPlainSizeHolderLength;
    // Encrypted stores: the bytes the short values' records take once
    // encoded anew (only if the content is rebuilt).
    std::size_t memoryLength = 0;
    // The content gets a fresh vector, so it is rebuilt even when there is
    // nothing to reclaim (an encrypted store).
    bool freshVector = false;
  };
  enum class CipherChoice { kKeep, kNew, kNone };
  // What new content is, for the vector its stream starts at (vectorFor).
  enum class NewContent {
    kRewrittenFromStart,  // one record written over the content from its start
    kEmptied,             // the content discarded by a load
  };
  // The vector `content` starts its stream at, or none, left in `iv`: an
  // encrypted store's content rewritten from its start gets a fresh one, and
  // so does its emptied content while its stream still runs under its key
  // bytes (below meta version 2); a plain store's content gets none. Fails
  // (logged) when the system cannot give one.
  Status vectorFor(NewContent content, std::optional<CipherBlock>& iv) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Takes its own write scope: the one step of every typed setter.
  Status setValue(std::string_view key, const ValueSpec& value) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] RecordShape shapeOf(std::string_view key, const RecordValue& value) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Appends one record (a deletion record when the value is empty) and
  // commits it; false, with nothing committed, when there is no room.
  Status append(std::string_view key, const RecordValue& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status rewriteFromStart(std::string_view key, const RecordValue& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Records the entry of a record just written (plain bytes at `position`);
  // a deletion record removes the key.
  void indexRecord(std::string_view key, std::size_t position, const RecordShape& shape)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status removeLocked(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The stored value bytes of `key` (payload plus any stamp), or nothing.
  std::optional<std::span<const std::uint8_t>> storedValue(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Stored value bytes split into payload and expire stamp as every read sees
  // them: without expiry the whole value is the payload; with it, a value too
  // short for the stamp is missing and one whose stamp is past is expired.
  struct StampedValue {
    std::span<const std::uint8_t> payload;
    std::uint32_t expiresAt = 0;  // 0 = never
    bool expired = false;
    bool missing = false;
  };
  [[nodiscard]] StampedValue splitStamp(std::span<const std::uint8_t> stored) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The value bytes without stamp under the lock, or nothing; an expired key
  // is deleted first (deleteExpired).
  std::optional<std::span<const std::uint8_t>> findValue(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Deletes `key` when it is still expired once the exclusive lock is held and
  // other processes' writes are taken in: the steps of remove().
  void deleteExpired(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  [[nodiscard]] bool isExpired(std::span<const std::uint8_t> stored) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool dropExpiredEntries() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Growth and write-back.
  Status ensureSpace(std::size_t length) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status growAndRewrite(std::size_t length, const Prepared& prepared, bool syncWanted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status rewriteAll(const Prepared& prepared, CipherChoice choice, ContentCipher* newCipher, bool syncWanted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Builds the content of a full write-back anew and installs it: the plain
  // rewrite (rewritePlain), the encrypted one (rewriteEncrypted), or a plain
  // store enciphered under its first key (`newCipher`, CipherChoice::kNew).
  Status rebuildContent(const Prepared& prepared, CipherChoice choice, ContentCipher* newCipher, bool syncWanted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status rewritePlain(const Prepared& prepared, bool syncWanted) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Copies the live records as runs, in ascending order of their positions,
  // into `out` from offset 4 (the content a plain write-back produces, without
  // its size holder), and renumbers the index when `renumber` is set.
  void buildPlainContent(std::span<std::uint8_t> out, bool renumber) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status rewriteEncrypted(const Prepared& prepared, ContentCipher* writing, bool syncWanted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The common end of both full write-backs: puts `rebuilt` in place of the
  // content and commits it with a new sequence, through the write-back copy when
  // live records could be lost (flushed) or the content gets a fresh vector
  // (unflushed without live records), flushing when asked. When the copy cannot be
  // written and flushed the content is not touched, and the in-memory state
  // (whose index the caller may have renumbered) is dropped for a load anew.
  Status installRebuiltContent(std::span<const std::uint8_t> rebuilt, const CipherBlock* iv, bool hasLiveRecords,
                               bool syncWanted) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status compact(bool onlyIfExpired, CipherChoice choice = CipherChoice::kKeep, ContentCipher* newCipher = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The layout of a full write-back of the index as it stands.
  [[nodiscard]] Prepared prepare() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  [[nodiscard]] Prepared preparePlain() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status clearAllLocked(bool keepSpace) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status syncLocked(bool wait) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Flushes one file; a failure puts the store in the state that refuses
  // writes (stickyError_).
  Status flushFile(DataLog& file, bool wait) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status flushFile(MetaFile& file, bool wait) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status keepFlushFailure(Status flushed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Meta and loading.
  bool commitSizeAndDigest(std::uint32_t size, std::uint32_t digest, const CipherBlock* iv, bool bumpSequence)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Write-back copy (write_back_copy.h): written before a rewrite touches the
  // data file, discarded after its commit; a load finishes an interrupted one.
  // `digest` is the CRC-32 of `content`.
  // Fails, with nothing marked, when the copy cannot be written (and, with
  // `durable`, flushed): the rewrite must then leave the content alone.
  Status beginWriteBack(std::span<const std::uint8_t> content, std::uint32_t digest, const CipherBlock* iv,
                        bool bumpSequence, bool durable) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Discards the copy and clears the mark once the commit is in place. A copy
  // that cannot be discarded is only logged: a load drops a copy whose commit
  // the files already hold.
  void endWriteBack() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether the content verifies at the length `meta` records, against its
  // digest (the check of validateContent's first step, without its logging).
  bool contentVerifies(const MetaRecord& meta) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The longest recorded content length that fits the file (LoadReport).
  [[nodiscard]] std::uint32_t writtenRegion() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The meta record and data file header a load validated; a load that must
  // write after taking the exclusive lock from its shared hold compares them
  // with the files again, since another process may have written in between.
  struct FilesSeen {
    std::array<std::uint8_t, format::kMetaRecordSize> meta{};
    std::uint32_t header = 0;
  };
  [[nodiscard]] FilesSeen filesSeen() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  [[nodiscard]] bool changedSince(const FilesSeen& seen) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // What finishInterruptedWriteBack did.
  enum class WriteBackRepair {
    kNone,      // no copy to apply (none, cut short, stale, unmarked, or the content verifies)
    kFinished,  // the copy was applied: the meta file holds a new record
    kChanged,   // another process changed the files while the exclusive lock was taken: load again
    kFailed,    // the copy could not be read, or the lock not taken: the copy is kept, the load fails
  };
  // Applies a write-back copy only to content that the write-back mark says
  // was being rewritten and that no longer verifies. With kFailed, `failure`
  // says why.
  WriteBackRepair finishInterruptedWriteBack(Status& failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Ends a load whose key the key check refused (keyCheckRefuses): the store
  // reads as empty and refuses writes, as after content that did not decode,
  // until a clear empties it.
  void refuseKey() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Writes the key check anew for the store's cipher and the meta file's
  // record, after recrypt changed the key.
  void refreshKeyCheck() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The cipher the content is written under, which the key check follows:
  // while recrypt rewrites the store its new cipher (nullptr when the key is
  // being removed), else the store's (nullptr for a plain store).
  [[nodiscard]] const ContentCipher* keyCipher() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return stream_.keyCipher();
  }
  // Loads the store; on failure (a file that cannot be opened, mapped or
  // read, memory that cannot be had) nothing of the files is touched and
  // needsLoad_ stays set, so that the next operation tries again.
  Status loadStore() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  struct Validation {
    bool loadable = false;
    bool mustRewrite = false;
    // A recovery step verified the content at another length than the meta
    // file records: the load commits `recoveredSize` and `recoveredDigest`
    // under the exclusive lock.
    bool mustCommit = false;
    std::uint32_t recoveredSize = 0;
    std::uint32_t recoveredDigest = 0;
  };
  // Reads only: takes the content length to work with and checks it against
  // the meta digest, then the recovery steps.
  Validation validateContent() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The recovery steps, which read only; kDiscarded when neither verifies,
  // else the length and digest that verified are left in `result`.
  LoadOutcome recover(Validation& result) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool checkDigest(std::size_t length, std::uint32_t expected, bool report = true)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::uint32_t readActualSize() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The load, or taking in other processes' changes; the status of the load
  // (loadStatus_) when it failed. Done again while the pass gave an exclusive
  // lock back to a shared hold (flock converts by dropping the lock first).
  Status reloadIfChanged() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // One pass of reloadIfChanged.
  Status takeInChanges() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The multi-process half of reloadIfChanged, apart from the single-process
  // path, which every operation takes and which then costs a few instructions.
  Status takeInOtherProcessesChanges() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void loadAppended() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void dropCache(bool keepMapping) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Decodes content from `start` (from the content start when `atStart`) into
  // the store's index: all-or-nothing unless `greedy`. A record that does not
  // decode fails with kCorruption and marks the content as holding undecoded
  // bytes; memory that cannot be had fails with ENOMEM and marks nothing.
  Status decodeContent(std::size_t start, bool atStart, bool greedy) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The decoding itself, for decodeContent: through the cipher stream for an
  // encrypted store, else decodePlainRange.
  Status decodeRange(std::size_t start, bool atStart, bool greedy) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status decodePlainRange(std::size_t start, bool atStart, bool greedy) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status decodeInto(ContentIndex& index, std::size_t start, bool atStart) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Status decodeEncryptedInto(EncryptedIndex& index, std::span<const std::uint8_t> plain, std::size_t base,
                             bool atStart) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void resetCipherToMeta() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // OK when `operation` may write now; else why not (the load failed, an
  // earlier flush failed, the content did not decode), logged.
  [[nodiscard]] Status checkWritable(const char* operation) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // What every public operation holds from its first line to its end: the
  // store mutex, then, in multi-process mode, the process lock (shared to
  // read, exclusive to write), and the wipe of what the encrypted index
  // deciphered when it ends. When the process lock cannot be taken, held() is
  // false and status() says why (logged): the operation then fails, or gives
  // its empty answer, without touching the files. Steps inside an operation
  // that must write take the exclusive lock on top (counted, so nested holds
  // cost nothing) and read the files again once they hold it.
  // For the thread-safety analysis a Scope holds the store mutex, whether or
  // not the process lock could be taken.
  enum class Access { kRead, kWrite };
  class ABSL_SCOPED_LOCKABLE Scope {
   public:
    Scope(StoreInstance& store, Access access, const char* operation) ABSL_EXCLUSIVE_LOCK_FUNCTION(store.mutex_);
    ~Scope() ABSL_UNLOCK_FUNCTION();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    [[nodiscard]] bool held() const { return status_.ok(); }
    [[nodiscard]] const Status& status() const { return status_; }

   private:
    MutexLock mutex_;
    StoreIndex::Wipe wipe_;
    ScopedProcessLock process_;
    Status status_;
  };
  // OK when `lock` is held; otherwise the failure (logged) of `operation`,
  // which must then fail without touching the files.
  [[nodiscard]] Status lockFailure(const ScopedProcessLock& lock, const char* operation) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The refusals of checkWritable and lockFailure, built and logged apart
  // from the checks, which every operation makes and which then cost a few
  // instructions when they pass.
  [[nodiscard]] Status writeRefusal(const char* operation) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  [[nodiscard]] Status lockRefusal(const ScopedProcessLock& lock, const char* operation) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A fresh random vector, or nothing (logged) when the system cannot give one.
  [[nodiscard]] std::optional<CipherBlock> drawVector() const;


  const std::string identifier_;
  Env* const env_;
  const bool multiProcess_;
  const std::size_t expectedCapacity_;
  const std::string writeBackPath_;

  // Every member below is guarded by mutex_ (held inside a Scope), and the
  // files are written only with the exclusive process lock held as well. The
  // parts (DataLog, MetaFile, CipherStream, StoreIndex, the locks) do not know
  // the mutex: they are guarded here as a whole, and what they hold by
  // reference to one another (the index reads the data log's mapping and the
  // stream's cipher) is reached only through them. Lock order: mutex_, then
  // the process lock (fileLock_ through sharedLock_ or exclusiveLock_).
  Mutex mutex_;
  bool writeBackOpen_ ABSL_GUARDED_BY(mutex_) = false;
  DataLog dataLog_ ABSL_GUARDED_BY(mutex_);
  MetaFile metaFile_ ABSL_GUARDED_BY(mutex_);
  AdvisoryLock fileLock_ ABSL_GUARDED_BY(mutex_);
  ProcessLock sharedLock_ ABSL_GUARDED_BY(mutex_);
  ProcessLock exclusiveLock_ ABSL_GUARDED_BY(mutex_);

  bool needsLoad_ ABSL_GUARDED_BY(mutex_) = true;
  Status loadStatus_ ABSL_GUARDED_BY(mutex_);   // what the last load gave
  // A flush failed: writes are refused until the store is opened again.
  Status stickyError_ ABSL_GUARDED_BY(mutex_);
  // The content holds bytes the last decode could not read (a damaged tail
  // kept by a recovery): a write-back must rebuild the content, even when its
  // length says there is nothing to reclaim.
  bool undecodedBytes_ ABSL_GUARDED_BY(mutex_) = false;
  bool writtenBack_ ABSL_GUARDED_BY(mutex_) = false;
  bool expiryOn_ ABSL_GUARDED_BY(mutex_) = false;
  bool decodeFailed_ ABSL_GUARDED_BY(mutex_) = false;
  // The message of the last decode failure.
  std::string decodeError_ ABSL_GUARDED_BY(mutex_);
  LoadReport lastLoad_ ABSL_GUARDED_BY(mutex_);
  Counters counters_ ABSL_GUARDED_BY(mutex_);
  // The vector the written region's stream started with.
  CipherBlock regionVector_ ABSL_GUARDED_BY(mutex_){};
  CipherStream stream_ ABSL_GUARDED_BY(mutex_);  // active for encrypted stores only
  StoreIndex index_ ABSL_GUARDED_BY(mutex_){dataLog_.file(), stream_.slot(), stream_.vector()};
};

// Defined here so that every operation's first line compiles to the locks
// themselves: the constructor runs once per operation.
inline StoreInstance::Scope::Scope(StoreInstance& store, Access access, const char* operation)
    : mutex_(store.mutex_),
      wipe_{store.index_},
      process_(access == Access::kRead ? store.sharedLock_ : store.exclusiveLock_),
      status_(process_.held() ? Status() : store.lockFailure(process_, operation)) {}

inline StoreInstance::Scope::~Scope() = default;

}  // namespace quorvi::kvstore
