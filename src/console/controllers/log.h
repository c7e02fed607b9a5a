// The action-log page: 15 entries a page, newest first, with its pager.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/core/json.h"

namespace controllers {

constexpr int64_t kLogPageSize = 15;

// The page number d of the page text P: P read as a decimal integer, 1 when
// it does not read as one.
int64_t LogPageNumber(std::string_view page_text);
// The pager keys (page1..5, fpage1..5, fepage1..5, prevPage, nextPage,
// fprevPage, fnextPage, fbeginendPage, beginPage, endPage) for the page text
// P and N stored entries.
nv::base::json LogPager(std::string_view page_text, int64_t total);

}  // namespace controllers
