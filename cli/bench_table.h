// The benchmark JSON as a table for people.
#pragma once
#include <string>

// Text table of the result (either form corvane_run_bench_options_json gives), or empty when
// the text is neither form.
std::string bench_table(const std::string& json);

// True when the result has at least one fetch and none of them produced a time.
bool every_fetch_failed(const std::string& json);
