/*
 * Runs the query stage with a network whose output is not finite, against a store that already
 * holds a record. The stage must throw, and the captured console must show no results.
 */
#include "app/stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

using testing_support::CapturedConsole;
using testing_support::contains;
using testing_support::kDemoDimension;
using testing_support::kNotFinite;
using testing_support::kResultsHeading;
using testing_support::model;
using testing_support::photoLikeImage;
using testing_support::TempDir;
using testing_support::vectorExtension;
using testing_support::writeImage;

TEST(NonFiniteVectors, TheQueryStageRefusesAQueryVectorThatIsNotFinite) {
  TempDir dir;
  writeImage(dir / "query.png", photoLikeImage(1));
  CapturedConsole console;
  FeatureExtractor extractor(model("nan_output").string(), "");
  std::optional<ImageFeatureStore> store;
  store.emplace((dir / "features.db").string(), vectorExtension());
  ASSERT_TRUE(store->createTable(static_cast<int>(kDemoDimension)));
  // A finite record is stored so that a search that went ahead would have a result to print, which
  // the last two checks would catch.
  ASSERT_TRUE(store->insert(FeatureVector(kDemoDimension, 0.5f), "stored.png"));
  const std::string query = (dir / "query.png").string();

  try {
    queryAndReport(extractor, store, query);
    ADD_FAILURE() << "no error for a NaN query vector";
  } catch (const std::runtime_error& error) {
    // The whole message is compared: the fixed text followed directly by the query's path.
    EXPECT_EQ(error.what(), kNotFinite + query);
  }
  EXPECT_FALSE(contains(console.out(), kResultsHeading));
  EXPECT_FALSE(contains(console.out(), "stored.png"));
}
