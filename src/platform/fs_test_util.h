#pragma once

// A file system for tests: forwards every call to another one (the real one by default) and
// fails the calls a test picks, so the error paths of durable writes can be driven one system
// call at a time. It counts the calls of each kind and, when asked, lists them in order (for
// tests that check the order of flushes).
//
//   platform::FaultyFileSystem fs;
//   auto w = wal::New(dir, 0, fs);
//   fs.FailWritePartway(base::Error::FromErrno(ENOSPC), /*skip=*/1);  // the second write
//   (*w)->Append("x");   // "wal: write data: no space left on device", half the bytes written
//   fs.Heal();
//
// Files it opens point back at it and must not outlive it. Safe to use from several threads.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/fs.h"

namespace zelqora::platform {

class FaultyFileSystem : public FileSystem {
 public:
  enum class Op {
    kOpenReadWrite,
    kOpenRead,
    kCreateExclusive,
    kReplace,
    kRemove,
    kMakeDirs,
    kSyncDir,
    kWrite,
    kRead,
    kReadAt,
    kSeek,
    kSize,
    kTruncate,
    kSync,
    kRestrictToOwner,
    kClose,
    kLast = kClose,
  };
  struct Call {
    Op op;
    std::string path;  // the file's path for calls on an open file
    bool operator==(const Call&) const = default;
  };

  explicit FaultyFileSystem(FileSystem& next = RealFileSystem()) : next_(next) {}

  // After `skip` more calls of `op` go through, the next `times` calls (every one when
  // negative) return `err` instead of doing their work. Close is the exception: the file is
  // closed all the same, as close(2) does when it reports an error. An empty `err` makes calls
  // that return only an error succeed without doing anything (a flush a test wants to skip);
  // calls that return a value go through.
  void Fail(Op op, base::Error err, int skip = 0, int times = -1) {
    base::MutexLock lock(mu_);
    faults_.push_back(Fault{op, std::move(err), skip, times, false});
  }
  // Like Fail(Op::kWrite, ...), but each failing write first writes half its bytes, as a disk
  // that fills up in the middle of a write does.
  void FailWritePartway(base::Error err, int skip = 0, int times = -1) {
    base::MutexLock lock(mu_);
    faults_.push_back(Fault{Op::kWrite, std::move(err), skip, times, true});
  }
  // Removes every fault; calls go through again.
  void Heal() {
    base::MutexLock lock(mu_);
    faults_.clear();
  }

  // Calls of `op` so far, failed ones included.
  int Count(Op op) const {
    base::MutexLock lock(mu_);
    return counts_[static_cast<size_t>(op)];
  }
  // Lists every call from now on, in order. Off by default: the list allocates, which tests
  // that measure allocations would see.
  void RecordCalls() {
    base::MutexLock lock(mu_);
    recording_ = true;
  }
  std::vector<Call> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }

  base::Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) override {
    if (auto hit = Enter(Op::kOpenReadWrite, path); hit.fail && hit.err) return hit.err;
    return Wrap(next_.OpenReadWrite(path), path);
  }
  base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    if (auto hit = Enter(Op::kOpenRead, path); hit.fail && hit.err) return hit.err;
    return Wrap(next_.OpenRead(path), path);
  }
  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                      Access access) override {
    if (auto hit = Enter(Op::kCreateExclusive, path); hit.fail && hit.err) return hit.err;
    return Wrap(next_.CreateExclusive(path, access), path);
  }
  base::Error Replace(const std::string& from, const std::string& to) override {
    if (auto hit = Enter(Op::kReplace, from); hit.fail) return hit.err;
    return next_.Replace(from, to);
  }
  base::Error Remove(const std::string& path) override {
    if (auto hit = Enter(Op::kRemove, path); hit.fail) return hit.err;
    return next_.Remove(path);
  }
  base::Error MakeDirs(const std::string& dir) override {
    if (auto hit = Enter(Op::kMakeDirs, dir); hit.fail) return hit.err;
    return next_.MakeDirs(dir);
  }
  base::Error SyncDir(const std::string& dir) override {
    if (auto hit = Enter(Op::kSyncDir, dir); hit.fail) return hit.err;
    return next_.SyncDir(dir);
  }

 private:
  struct Fault {
    Op op;
    base::Error err;
    int skip;
    int times;
    bool partial;
  };
  struct Hit {
    bool fail = false;
    base::Error err;
    bool partial = false;
  };

  class FaultyFile final : public File {
   public:
    FaultyFile(FaultyFileSystem& fs, std::unique_ptr<File> next, std::string path)
        : fs_(fs), next_(std::move(next)), path_(std::move(path)) {}

    base::Error WriteAll(std::string_view data) override {
      if (auto hit = fs_.Enter(Op::kWrite, path_); hit.fail) {
        if (hit.partial) (void)next_->WriteAll(data.substr(0, data.size() / 2));  // hit.err says it
        return hit.err;
      }
      return next_->WriteAll(data);
    }
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (auto hit = fs_.Enter(Op::kRead, path_); hit.fail && hit.err) return hit.err;
      return next_->Read(buf, n);
    }
    base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
      if (auto hit = fs_.Enter(Op::kReadAt, path_); hit.fail && hit.err) return hit.err;
      return next_->ReadAt(offset, buf, n);
    }
    base::Result<int64_t> Seek(int64_t offset, Whence whence) override {
      if (auto hit = fs_.Enter(Op::kSeek, path_); hit.fail && hit.err) return hit.err;
      return next_->Seek(offset, whence);
    }
    base::Result<int64_t> Size() override {
      if (auto hit = fs_.Enter(Op::kSize, path_); hit.fail && hit.err) return hit.err;
      return next_->Size();
    }
    base::Error Truncate(int64_t length) override {
      if (auto hit = fs_.Enter(Op::kTruncate, path_); hit.fail) return hit.err;
      return next_->Truncate(length);
    }
    base::Error Sync() override {
      if (auto hit = fs_.Enter(Op::kSync, path_); hit.fail) return hit.err;
      return next_->Sync();
    }
    base::Error RestrictToOwner() override {
      if (auto hit = fs_.Enter(Op::kRestrictToOwner, path_); hit.fail) return hit.err;
      return next_->RestrictToOwner();
    }
    base::Error Close() override {
      auto hit = fs_.Enter(Op::kClose, path_);
      base::Error err = next_->Close();
      return hit.fail ? hit.err : err;
    }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<File> next_;
    const std::string path_;
  };

  base::Result<std::unique_ptr<File>> Wrap(base::Result<std::unique_ptr<File>> f,
                                           const std::string& path) {
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(new FaultyFile(*this, std::move(*f), path));
  }

  Hit Enter(Op op, const std::string& path) {
    base::MutexLock lock(mu_);
    ++counts_[static_cast<size_t>(op)];
    if (recording_) calls_.push_back(Call{op, path});
    for (auto& f : faults_) {
      if (f.op != op || f.times == 0) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      if (f.times > 0) --f.times;
      return Hit{true, f.err, f.partial};
    }
    return {};
  }

  FileSystem& next_;
  mutable base::Mutex mu_;
  std::vector<Fault> faults_ ABSL_GUARDED_BY(mu_);
  std::array<int, static_cast<size_t>(Op::kLast) + 1> counts_ ABSL_GUARDED_BY(mu_) = {};
  bool recording_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zelqora::platform
