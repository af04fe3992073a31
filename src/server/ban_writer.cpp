#include "server/ban_writer.h"

#include <iterator>
#include <string>

#include "foundation/exception_text.h"
#include "foundation/guarded.h"
#include "foundation/logger.h"
#include "server/ban_file.h"
#include "server/ban_json.h"

BanWriter::BanWriter(BanFile& file) : file_(file), thread_([this] { run(); }) {}

BanWriter::~BanWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BanWriter::hand(std::vector<BanChange>&& changes, uint64_t upTo) {
  // Their places in the queue are made first, without the lock: when that
  // fails the queue is as it was (the list then hands over the whole list).
  std::list<BanChange> incoming(std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
  // What comes before the last whole list is replaced by it.
  for (auto it = incoming.end(); it != incoming.begin();) {
    if ((--it)->kind == BanChange::kReset) {
      incoming.erase(incoming.begin(), it);
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!incoming.empty() && incoming.front().kind == BanChange::kReset) queue_.clear();
    queue_.splice(queue_.end(), incoming);
    reaching_ = upTo;
    ++handed_;
  }
  wake_.notify_all();
}

bool BanWriter::idle(uint64_t& written, bool& fit) {
  std::lock_guard lock(mutex_);
  written = written_;
  fit = fit_;
  return done_ == handed_;
}

bool BanWriter::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return done_ == handed_; });
  return saved_;
}

void BanWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || done_ != handed_; });
    if (done_ == handed_) return;  // stopped, nothing left
    std::list<BanChange> batch;
    batch.swap(queue_);
    const uint64_t hands = handed_, upTo = reaching_;
    const bool failing = !saved_;
    // A number the file does not hold is written, whatever the changes.
    bool write = upTo != written_;
    lock.unlock();
    bool saved = false;
    // No memory for a change: rather than end the process, the copy is
    // given up until the whole list comes again.
    runGuarded([&] { intact_ = apply(batch, write) && intact_; }, [this](const char*) { intact_ = false; });
    batch.clear();
    runGuarded(
        [&] { saved = write || !intact_ ? writeCopy(failing) : !failing; },  // expiry alone does not write
        [this](const char* why) {
          // Even the failure's report found no memory: this write is given
          // up with a line that needs none, and the thread waits for the
          // next one.
          file_.log().errorFixed({"Failed to save bans file: ", file_.path(), " (", why, "); it will be tried again"});
        });
    lock.lock();
    saved_ = saved;
    fit_ = intact_;
    if (saved) written_ = upTo;
    done_ = hands;
    idle_.notify_all();
  }
}

bool BanWriter::apply(std::list<BanChange>& batch, bool& write) {
  bool fits = true;
  for (BanChange& c : batch) {
    if (applying_) applying_(c);
    write = write || c.kind != BanChange::kPurge;
    switch (c.kind) {
      case BanChange::kAppend: {
        const size_t before = bans_.size();
        bans_.emplace_hint(bans_.end(), c.id, std::move(c.ban));
        fits = bans_.size() == before + 1 && fits;
        break;
      }
      case BanChange::kErase:
        for (uint64_t id : c.ids) fits = bans_.erase(id) == 1 && fits;
        break;
      case BanChange::kPurge:
        std::erase_if(bans_, [t = c.seconds](const auto& entry) { return banEnded(entry.second, t); });
        break;
      case BanChange::kReset:
        bans_.clear();
        for (auto& [id, ban] : c.bans) bans_.emplace_hint(bans_.end(), id, std::move(ban));
        fits = true;
        intact_ = true;
        break;
      case BanChange::kRewrite:
        break;
    }
  }
  return fits;
}

// Writes the copy, saying what went wrong: the first failure in a row
// (`failing` tells) with its reason, and a success after failures. True when
// the file holds the copy.
bool BanWriter::writeCopy(bool failing) {
  std::string fault;
  try {
    if (!intact_) fault = "a change could not be applied to the list being written; the whole list is written next";
    else fault = file_.write(banFileText(bans_));
  } catch (...) {
    fault = caughtExceptionText();
  }
  try {
    if (!fault.empty() && !failing) {
      file_.log().error("Failed to save bans file: ", file_.path(), " (", fault, "); it will be tried again");
    } else if (fault.empty() && failing) {
      file_.log().print(ColoredText("Saved bans file: ", 10), file_.path(), " (the failure reported before is over)");
    }
  } catch (...) {
  }
  return fault.empty();
}
