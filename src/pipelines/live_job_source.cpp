#include "pipelines/live_job_source.hpp"

#include <array>
#include <utility>

#include "platform/diagnostics.hpp"

namespace qob::pipelines {

namespace {

namespace so = collection::search_outcome;
namespace dout = collection::detail_outcome;

constexpr std::string_view kSeekSource = "seek";

constexpr std::array<std::string_view, 4> kStopSubstrings = {"Access Challenge", "authentication",
                                                             "selector mismatch", "rate limit"};

// Closes the sending end on every way out of the worker, so the run's receive ends.
class SenderCloser {
 public:
  explicit SenderCloser(CandidateChannel& channel) : channel_(channel) {}
  ~SenderCloser() { channel_.close_sender(); }
  SenderCloser(const SenderCloser&) = delete;
  SenderCloser& operator=(const SenderCloser&) = delete;

 private:
  CandidateChannel& channel_;
};

}  // namespace

bool is_stop_error(std::string_view text) {
  for (std::string_view needle : kStopSubstrings) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string LiveSeekSource::page_url(std::uint32_t page) const {
  url::Url url = search_url_;
  auto pairs = url.search_params();
  pairs.emplace_back("page", std::to_string(page));
  url.set_search_params(pairs);
  return url.href();
}

Result<std::vector<collection::SearchCard>> LiveSeekSource::search_page(std::uint32_t page) const {
  auto checked = collection::validate_seek_search_url(page_url(page), kScanListingLimit);
  if (!checked) return checked.failure();
  auto reply = collection::run_live_search(std::move(checked->url), run_);
  if (!reply) return reply.failure();
  // The diagnostics are the page's concern, and the Scan shows none.
  if (auto* cards = std::get_if<so::SearchCards>(&reply->outcome)) return std::move(cards->cards);
  if (std::holds_alternative<so::EmptyResults>(reply->outcome)) return std::vector<collection::SearchCard>{};
  if (std::holds_alternative<so::SelectorMismatch>(reply->outcome)) {
    return fail(std::string(kSearchSelectorMismatchStop));
  }
  if (std::holds_alternative<so::AccessChallenge>(reply->outcome)) return fail(std::string(kAccessChallengeStop));
  return fail(std::string(kAuthenticationStop));
}

Result<std::optional<store::CollectedJob>> LiveSeekSource::job_detail(const collection::SearchCard& card) const {
  auto reply = collection::fetch_live_detail(card.url, run_);
  if (!reply) return reply.failure();
  if (auto* complete = std::get_if<dout::Complete>(&reply->outcome)) {
    return std::optional<store::CollectedJob>(std::move(complete->job));
  }
  if (std::holds_alternative<dout::Incomplete>(reply->outcome)) return std::optional<store::CollectedJob>();
  if (std::holds_alternative<dout::AccessChallenge>(reply->outcome)) return fail(std::string(kAccessChallengeStop));
  return fail(std::string(kAuthenticationStop));
}

Result<std::shared_ptr<const LiveSeekSource>> build_live_seek_source(std::string_view keyword,
                                                                    std::string_view location,
                                                                    collection::HelperOperationRunner run) {
  auto built = collection::build_seek_search_url(keyword, location, kScanListingLimit, std::nullopt);
  if (!built) return built.failure();
  auto parsed = url::Url::parse(built->url);
  if (!parsed) return fail(std::string(kInvalidSeekSearch));
  return std::make_shared<const LiveSeekSource>(std::move(*parsed), std::move(run));
}

CandidateOutcome inspect_scan_candidate(const std::filesystem::path& folder, const JobSource& source,
                                        const collection::SearchCard& card) {
  {
    auto connection = store::open_store(folder);
    if (!connection) return candidate::Error{connection.error()};
    auto found = store::find_stored_job_by_identity(*connection, kSeekSource, card.external_id, card.url);
    if (!found) return candidate::Error{found.error()};
    if (*found) return candidate::Stored{std::move(**found)};
  }  // closed before the job board is asked

  auto detail = source.job_detail(card);
  if (!detail) return candidate::Error{detail.error()};
  if (!*detail) return candidate::Incomplete{};
  const store::CollectedJob& job = **detail;

  auto connection = store::open_store(folder);
  if (!connection) return candidate::Error{connection.error()};
  auto inserted = store::insert_collected_job(*connection, job);
  if (!inserted) return candidate::Error{inserted.error()};
  if (*inserted) return candidate::Stored{std::move(**inserted)};

  // Refused: the job's identity is already stored, perhaps under another URL (a
  // listing whose page moved keeps its external id). The row the insert ran into is
  // the job when it comes from the same source; a search of the list by the new URL
  // would miss it and the job would never be scanned.
  auto holder = store::find_conflicting_job(*connection, job);
  if (!holder) return candidate::Error{holder.error()};
  if (*holder && (*holder)->source == job.source) return candidate::Stored{std::move(**holder)};
  return candidate::Incomplete{};
}

void scan_detail_worker(const std::vector<collection::SearchCard>& cards, const std::filesystem::path& folder,
                        const std::atomic<bool>& page_stop, const app::CollectionStopFlag& run_stop,
                        const JobSource& source, CandidateChannel& channel) noexcept {
  SenderCloser closer(channel);
  try {
    for (const auto& card : cards) {
      if (page_stop.load(std::memory_order_relaxed) || run_stop.is_set()) return;
      CandidateOutcome outcome = inspect_scan_candidate(folder, source, card);
      const auto* error = std::get_if<candidate::Error>(&outcome);
      const bool stops = error != nullptr && is_stop_error(error->text);
      if (!channel.send(std::move(outcome))) return;  // the run has ended the page
      if (stops) return;
    }
  } catch (...) {
    // The run ends the page when the channel closes; what was stored stays stored.
    diagnostics::report_caught("job-detail worker", std::current_exception());
  }
}

}  // namespace qob::pipelines
