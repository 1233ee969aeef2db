#pragma once
// A test suite against our local scan service: one service process for the suite,
// reset before each test, with QOB_API_URL pointing at it and no proxy in the way.
// The suite is skipped, with the reason, where the service cannot start.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/api_test_support.hpp"
#include "support/local_scan_service.hpp"

namespace qob::testing {

class LocalScanServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = LocalScanService::start(std::string(QOB_SOURCE_DIR) + "/scan-service/server.mjs", why_not_);
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    if (!service_) GTEST_SKIP() << why_not_;
    service_->control(http::Method::post, "reset", "{}");
    api_url_.emplace("QOB_API_URL", service_->url());
  }

  static inline std::unique_ptr<LocalScanService> service_;
  static inline std::string why_not_;

 private:
  ScopedEnv no_proxy_all_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_proxy_all_lower_{"all_proxy", std::nullopt};
  ScopedEnv no_proxy_http_{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_proxy_http_lower_{"http_proxy", std::nullopt};
  std::optional<ScopedEnv> api_url_;
};

}  // namespace qob::testing
