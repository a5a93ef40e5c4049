#pragma once

constexpr int kRunSucceeded = 0;
constexpr int kRunFailed = -1;

// One whole run: start-up, gallery indexing and the query, with every resource next to the
// executable. Returns kRunSucceeded once the query has been answered and every object of the
// run released; kRunFailed after any failure, which it has reported on stderr.
int runRetrieval();
