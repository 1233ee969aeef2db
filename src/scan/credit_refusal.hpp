#pragma once
// A refusal for lack of credit ("insufficient_balance", not retryable) of a key that
// may already be charged means one of two things: the service refused that key and
// will never charge it, or a service that checks the balance before it looks the key
// up refused the request while the balance was empty, and the key may hold a paid
// result. Kept pending either way, the first kind shut its job out for good: the
// service answers that key with the same refusal for ever.
//
// The two are told apart once there is credit, since a service does not lack credit
// for a key while it holds credit, and answers a key it charged with its result: with
// the balance covering the request's cost, the key is asked for once more; refused
// again, with the balance still covering the cost, the service has refused the key
// itself. An empty or unreadable balance, or any other answer, decides nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "records/scan_error.hpp"
#include "scan/api_client.hpp"

namespace qob::scan {

// What one Job Scan costs.
inline constexpr std::uint32_t kJobScanCost = 1;

// Whether `error` is a refusal for lack of credit, the only answer the second look is for.
bool is_credit_refusal(const ScanError& error);

// Whether the balance the service reports now covers `cost`; an unreadable balance does not.
bool balance_covers(const ApiConnection& api, std::string_view credential, std::uint32_t cost);

template <class T>
struct CreditRecheck {
  ApiResult<T> answer;       // what settles the operation: the second answer when one was asked for
  bool key_refused = false;  // refused twice while the balance covered the cost
};

// What the refused request costs, asked for only once there is a refusal to look at
// (the cost may take a request of its own); none when it cannot be known, which
// decides nothing.
using CreditCost = std::function<std::optional<std::uint32_t>()>;

// `first` is the answer to a key that may be charged; `ask_again` asks for that key
// once (a GET: nothing new is ever sent, so nothing new can be charged). Any answer
// but a credit refusal comes back untouched, with nothing asked.
template <class T>
CreditRecheck<T> recheck_credit_refusal(const ApiConnection& api, std::string_view credential, const CreditCost& cost,
                                        ApiResult<T> first, const std::function<ApiResult<T>()>& ask_again) {
  CreditRecheck<T> out{std::move(first), false};
  if (out.answer || !is_credit_refusal(out.answer.error())) return out;
  const std::optional<std::uint32_t> price = cost();
  if (!price || !balance_covers(api, credential, *price)) return out;
  out.answer = ask_again();
  if (out.answer || !is_credit_refusal(out.answer.error())) return out;
  // Read again: credit spent by someone else since the first reading would explain the
  // refusal as well.
  out.key_refused = balance_covers(api, credential, *price);
  return out;
}

// The same, for a request whose cost is known up front.
template <class T>
CreditRecheck<T> recheck_credit_refusal(const ApiConnection& api, std::string_view credential, std::uint32_t cost,
                                        ApiResult<T> first, const std::function<ApiResult<T>()>& ask_again) {
  return recheck_credit_refusal<T>(
      api, credential, CreditCost([cost] { return std::optional<std::uint32_t>(cost); }), std::move(first),
      ask_again);
}

}  // namespace qob::scan
