/*
 * Runs an automatic Job Scan batch. It searches the job source page by page and hands each page's
 * unseen cards to a detail worker thread, which sends candidate outcomes back over a channel. Each
 * stored job is then scanned with the selected Profile. One summary counts successful, reused,
 * skipped and failed jobs and is emitted as a progress event after each counted outcome and at the
 * end. The run holds the collection slot throughout, checks the Profile and AI transfer consent
 * before the first page, and checks the credit balance before each page and before each fresh
 * scan.
 */
#include "pipelines/automatic_scans.hpp"

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/diagnostics.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/api_client.hpp"
#include "scan/api_health.hpp"
#include "scan/job_scan.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/saved_reviews.hpp"
#include "scan/terminal_codes.hpp"
#include "store/didaviz_store.hpp"

namespace qob::pipelines {

// Keys come out in insertion order. An unset stop reason is written as null, not left out.
json::Ordered to_json(const ScanBatchSummary& summary) {
  json::Ordered out = json::Ordered::object();
  out["successful"] = summary.successful;
  out["reused"] = summary.reused;
  out["skipped"] = summary.skipped;
  out["failed"] = summary.failed;
  out["stopReason"] = json::or_null(summary.stop_reason);
  return out;
}

// Each event carries the running totals, not what changed since the last event.
void emit_job_scan_progress(EventSink& events, const ScanBatchSummary& summary) {
  emit_event(events, kJobScanProgressEvent, to_json(summary));
}

namespace {

using app::CollectionStopFlag;

// How a page ended: it ran out of outcomes, the run decided to end normally (its
// stop reason is set), or the run ends with an error text.
struct PageEnd {
  enum class Kind { done, stop, error } kind = Kind::done;
  std::string error;

  static PageEnd done() { return {}; }
  static PageEnd stop() { return {Kind::stop, {}}; }
  static PageEnd failure(std::string text) { return {Kind::error, std::move(text)}; }
};

// The page's detail worker on a thread of its own. However the page ends, the
// receiving end is closed first (a worker blocked in a send returns at once), then
// the page stop flag is set and the worker joined: no thread outlives its page.
class PageWorker {
 public:
  // Members are built in declaration order, so page_stop_ and channel_ exist before the thread
  // starts. The lambda captures `this` for those two and takes its own moved copies of the cards,
  // folder, run flag and source.
  PageWorker(std::vector<collection::SearchCard> cards, std::filesystem::path folder, CollectionStopFlag run_stop,
             std::shared_ptr<const JobSource> source)
      : channel_(kCandidateChannelCapacity),
        thread_([this, cards = std::move(cards), folder = std::move(folder), run_stop = std::move(run_stop),
                 source = std::move(source)] {
          // The worker gets two flags: page_stop_ ends only this page's work, and run_stop is the
          // whole run's stop.
          scan_detail_worker(cards, folder, page_stop_, run_stop, *source, channel_);
        }) {}
  PageWorker(const PageWorker&) = delete;
  PageWorker& operator=(const PageWorker&) = delete;
  ~PageWorker() {
    channel_.close_receiver();
    page_stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // run_page treats an empty answer as the page being done.
  std::optional<CandidateOutcome> receive() { return channel_.receive(); }

 private:
  // Set only by the destructor.
  std::atomic<bool> page_stop_{false};
  CandidateChannel channel_;
  std::thread thread_;  // last: started once the flag and the channel exist
};

// Matches by suffix, so a code at the end of a longer text still ends the run. For example, the
// prefix from job_scan_failed followed by a run-ending code matches.
bool ends_run(std::string_view scan_error) {
  for (std::string_view code : scan::kRunEndingCodes) {
    if (scan_error.ends_with(code)) return true;
  }
  return false;
}

std::string job_scan_failed(const scan::ScanError& error) {
  return std::string(scan::kJobScanFailedPrefix) + error.code;
}

class AutomaticScan {
 public:
  AutomaticScan(app::App& app, std::shared_ptr<const JobSource> source, const std::string& credential, bool continuous,
                CollectionStopFlag stop, std::filesystem::path folder, scan::ApiConnection api,
                scan::SelectedProfile evidence)
      : app_(app),
        source_(std::move(source)),
        credential_(credential),
        continuous_(continuous),
        stop_(std::move(stop)),
        folder_(std::move(folder)),
        api_(std::move(api)),
        evidence_(std::move(evidence)) {}

  // Pages are numbered from 1. A balance of zero ends the run normally with its counts, while a
  // failed balance request ends it with an error text.
  Result<ScanBatchSummary> run() {
    for (std::uint32_t page = 1;; ++page) {
      if (stop_.is_set()) return finish(kStopStopped);
      auto balance = scan::fetch_credit_balance(api_, credential_);
      if (!balance) return fail(job_scan_failed(balance.error()));
      if (balance->remaining == 0) return finish(kStopInsufficientBalance);
      // Checked again because the balance request takes time, and a stop set meanwhile must not be
      // followed by a search.
      if (stop_.is_set()) return finish(kStopStopped);

      auto cards = search(page);
      if (!cards) {
        // A cancel that cut the search's pacing wait short is the user's stop, not a
        // failure of the job board: the run ends "stopped" with its counts.
        if (stop_.is_set()) return finish(kStopStopped);
        return cards.failure();
      }
      // seen_ keeps URLs from every earlier page, so repeated cards, even within one page, are
      // scanned at most once per run.
      std::vector<collection::SearchCard> fresh;
      for (auto& card : *cards) {
        if (seen_.insert(card.url).second) fresh.push_back(std::move(card));
      }
      // Taken before `fresh` is moved into run_page.
      const bool had_new = !fresh.empty();

      PageEnd end = run_page(std::move(fresh));
      if (end.kind == PageEnd::Kind::error) return fail(std::move(end.error));
      if (end.kind == PageEnd::Kind::stop) return finish();
      // A page with no unseen card still runs with an empty worker. It then ends the run as
      // exhausted, unless that page already ended with a stop or an error.
      if (!had_new) return finish(kStopJdExhausted);
      // Ends the run here rather than letting ++page wrap to 0.
      if (page == std::numeric_limits<std::uint32_t>::max()) return fail(std::string(kPaginationExhausted));
    }
  }

 private:
  // Any exception from the job source is reported to diagnostics and becomes kJobSourceStopped, so
  // nothing escapes run().
  Result<std::vector<collection::SearchCard>> search(std::uint32_t page) const {
    try {
      return source_->search_page(page);
    } catch (...) {
      diagnostics::report_caught("job source search", std::current_exception());
      return fail(std::string(kJobSourceStopped));
    }
  }

  // Receives the page's outcomes one at a time, in page order, until the worker is
  // done or the page is ended here.
  PageEnd run_page(std::vector<collection::SearchCard> cards) {
    PageWorker worker(std::move(cards), folder_, stop_, source_);
    while (auto outcome = worker.receive()) {
      if (stop_.is_set()) return stop_with(kStopStopped);  // the outcome is dropped uncounted
      // Incomplete candidates count as skipped and are never scanned.
      if (std::holds_alternative<candidate::Incomplete>(*outcome)) {
        ++summary_.skipped;
        progress();
      } else if (auto* error = std::get_if<candidate::Error>(&*outcome)) {
        // A worker error that is_stop_error accepts ends the run with that text. Any other worker
        // error counts as failed, and the page continues.
        if (is_stop_error(error->text)) return PageEnd::failure(std::move(error->text));
        ++summary_.failed;
        progress();
      } else {
        // Any end other than done stops the page at once. Unreceived outcomes are dropped, and the
        // worker's destructor joins its thread.
        PageEnd end = scan_job(std::get<candidate::Stored>(*outcome).job);
        if (end.kind != PageEnd::Kind::done) return end;
      }
    }
    return PageEnd::done();
  }

  PageEnd scan_job(const store::SavedJob& job) {
    // Only a job without a saved Review for this Profile is checked against the balance.
    auto review = scan::find_saved_review(folder_, job.id, evidence_.evidence_id);
    if (!review) return PageEnd::failure(review.error());
    if (!review->has_value()) {
      // A fresh Job Scan spends a credit: none left ends the run before it is asked.
      auto balance = scan::fetch_credit_balance(api_, credential_);
      if (!balance) return PageEnd::failure(job_scan_failed(balance.error()));
      if (balance->remaining == 0) return stop_with(kStopInsufficientBalance);
    }
    if (stop_.is_set()) return stop_with(kStopStopped);

    auto scanned =
        scan::run_job_scan(folder_, credential_, job.id, api_, evidence_, stop_.value(), /*scan_again=*/false);
    if (scanned) {
      // A reused scan and a fresh one are counted apart.
      ++(scanned->reused ? summary_.reused : summary_.successful);
    } else if (ends_run(scanned.error())) {
      return PageEnd::failure(scanned.error());
    } else {
      ++summary_.failed;
    }
    progress();

    if (stop_.is_set()) return stop_with(kStopStopped);
    // Only successful scans count toward kScanTarget, and a continuous run never stops on the
    // target.
    if (!continuous_ && summary_.successful >= kScanTarget) return stop_with(kStopTargetReached);
    return PageEnd::done();
  }

  // Records the reason without emitting progress; run() then calls finish(), which emits the final
  // summary.
  PageEnd stop_with(std::string_view reason) {
    summary_.stop_reason = std::string(reason);
    return PageEnd::stop();
  }
  // With no argument, the reason already set by stop_with is kept.
  Result<ScanBatchSummary> finish(std::optional<std::string_view> reason = std::nullopt) {
    if (reason) summary_.stop_reason = std::string(*reason);
    progress();
    return summary_;
  }
  void progress() const { emit_job_scan_progress(app_.events(), summary_); }

  app::App& app_;
  std::shared_ptr<const JobSource> source_;
  // A reference: the caller's string must outlive the run.
  const std::string& credential_;
  const bool continuous_;
  const CollectionStopFlag stop_;
  const std::filesystem::path folder_;
  const scan::ApiConnection api_;
  const scan::SelectedProfile evidence_;
  // Lives for the whole run, so the deduplication spans every page.
  std::unordered_set<std::string> seen_;
  ScanBatchSummary summary_;
};

}  // namespace

Result<ScanBatchSummary> run_automatic_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                            std::string_view keyword, std::string_view location, bool continuous,
                                            const scan::ExpectedContext& expected) {
  // A failure to build the source returns before the collection slot is taken.
  auto source = build_live_seek_source(keyword, location);
  if (!source) return source.failure();
  return run_automatic_scan_over(app, slot, std::move(*source), credential, continuous, expected);
}

Result<ScanBatchSummary> run_automatic_scan_over(app::App& app, app::CollectionSlot& slot,
                                                 std::shared_ptr<const JobSource> source,
                                                 const std::string& credential, bool continuous,
                                                 const scan::ExpectedContext& expected) {
  // Declared before `run`, so the slot is released only after the scan object and its worker
  // thread are gone.
  auto guard = app::begin_collection_run(slot);
  if (!guard) return guard.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto api = scan::open_api_connection(app);
  if (!api) return api.failure();

  scan::SelectedProfile evidence;
  {
    // The Profile check and the consent read each open their own store connection, closed at the
    // block's end. No store connection from here stays open during the run.
    auto connection = store::open_store(*folder);
    if (!connection) return connection.failure();
    auto selected = scan::check_selected_profile(*connection, expected.evidence_id, expected.language);
    if (!selected) return selected.failure();
    evidence = std::move(*selected);
  }
  {
    auto connection = store::open_store(*folder);
    if (!connection) return connection.failure();
    auto consent = scan::read_ai_transfer_consent(*connection);
    if (!consent) return consent.failure();
    if (!*consent) return fail(std::string(scan::kConsentRequired));
  }

  // The slot's own stop flag becomes the run's flag, which both the scan and every page worker
  // check.
  AutomaticScan run(app, std::move(source), credential, continuous, guard->flag(), std::move(*folder),
                    std::move(*api), std::move(evidence));
  return run.run();
}

}  // namespace qob::pipelines
