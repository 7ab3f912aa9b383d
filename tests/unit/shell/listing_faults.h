#pragma once
// Makes the system's folder listing fail part-way for one folder, as a failing disk, a folder
// removed while it is listed, or a network share that drops do. The file system here cannot be
// made to do that on demand, so the test binary stands in for readdir(3) itself: every other
// listing goes through to the C library unchanged.
#include <filesystem>

namespace tavrix::testing {

// From now on, a listing of `folder` gives its entries and then, instead of its end, fails with
// `error` (an errno value).
void fail_listing_at_end(const std::filesystem::path& folder, int error);
// Listings of every folder end normally again.
void stop_failing_listings();

}  // namespace tavrix::testing
