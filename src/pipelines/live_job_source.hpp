#pragma once
// Where the automatic Job Scan reads the job board: a job source with two
// operations (one search-results page by number, one job description per search
// card), its one implementation over live SEEK pages, and the detail worker that
// turns a page's new cards into stored jobs and hands each result to the run over a
// bounded channel.
//
// The source holds no mutable state and is shared between the run, its search and
// its worker. Live helper operations go through the process-wide job-board pacing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/collection_slot.hpp"
#include "collection/browser_protocol.hpp"
#include "collection/seek_source.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "store/didaviz_store.hpp"

namespace qob::pipelines {

inline constexpr std::string_view kInvalidSeekSearch = "Invalid SEEK search.";
// What the job board said that stops the Scan, in the source's own words.
inline constexpr std::string_view kSearchSelectorMismatchStop = "SEEK search selector mismatch stopped the Scan.";
inline constexpr std::string_view kAccessChallengeStop = "SEEK Access Challenge stopped the Scan.";
inline constexpr std::string_view kAuthenticationStop =
    "SEEK requires authentication; this version uses anonymous pages.";

// The listing limit the search URL rules are given. It is only checked: the job
// board's page holds what it holds.
inline constexpr std::int64_t kScanListingLimit = 20;
// Outcomes that may wait for the run while the worker reads the next listing.
inline constexpr std::size_t kCandidateChannelCapacity = 2;

// An error text after which going on would only meet the same wall: an access
// challenge, a sign-in demand, a page layout we cannot read, or the job board's rate
// limit. Matched as case-sensitive substrings.
bool is_stop_error(std::string_view text);

class JobSource {
 public:
  virtual ~JobSource() = default;
  // The cards of one search-results page, in the board's order.
  virtual Result<std::vector<collection::SearchCard>> search_page(std::uint32_t page) const = 0;
  // The listing's job, or none when its description is incomplete.
  virtual Result<std::optional<store::CollectedJob>> job_detail(const collection::SearchCard& card) const = 0;
};

class LiveSeekSource final : public JobSource {
 public:
  LiveSeekSource(url::Url search_url, collection::HelperOperationRunner run)
      : search_url_(std::move(search_url)), run_(std::move(run)) {}

  const url::Url& search_url() const { return search_url_; }
  // The search URL with the pair "page" = n after the pairs already there; page 1
  // carries it too.
  std::string page_url(std::uint32_t page) const;

  Result<std::vector<collection::SearchCard>> search_page(std::uint32_t page) const override;
  Result<std::optional<store::CollectedJob>> job_detail(const collection::SearchCard& card) const override;

 private:
  url::Url search_url_;
  collection::HelperOperationRunner run_;
};

// The source for a keyword and a location (no work type): the search form's own
// texts ("keyword: Enter a keyword.") or kInvalidSeekSearch. `run` is the helper
// seam; the program's is the real helper behind the pacing.
Result<std::shared_ptr<const LiveSeekSource>> build_live_seek_source(
    std::string_view keyword, std::string_view location,
    collection::HelperOperationRunner run = collection::default_helper_runner());

// What became of one search card.
namespace candidate {
struct Stored {
  store::SavedJob job;  // reused, or stored now
};
struct Incomplete {};  // the job description was incomplete; nothing stored
struct Error {
  std::string text;
};
}  // namespace candidate
using CandidateOutcome = std::variant<candidate::Stored, candidate::Incomplete, candidate::Error>;
using CandidateChannel = BoundedChannel<CandidateOutcome>;

// A card whose job is stored (found by identity) costs one store read and no
// request to the job board. Otherwise its job is read and stored; when the store
// refuses it because the job's identity is already stored, the row that holds that
// identity is the job, provided it comes from the same source.
CandidateOutcome inspect_scan_candidate(const std::filesystem::path& folder, const JobSource& source,
                                        const collection::SearchCard& card);

// Inspects `cards` in order and sends each outcome, blocking while the channel is
// full. Ends after the last card, when either stop flag is set before a card (the
// page's first), when the channel's receiving end is closed, or after sending a stop
// error. Always closes the channel's sending end on the way out, and never throws.
void scan_detail_worker(const std::vector<collection::SearchCard>& cards, const std::filesystem::path& folder,
                        const std::atomic<bool>& page_stop, const app::CollectionStopFlag& run_stop,
                        const JobSource& source, CandidateChannel& channel) noexcept;

}  // namespace qob::pipelines
