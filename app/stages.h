#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "store/image_feature_store.h"

// Opens `store` on `databasePath` and fills it with one record per image of `imagePaths` that
// yields a vector, unless it already holds records. Returns false, with the store closed,
// when no image could be stored. Errors opening the store propagate.
bool indexGallery(FeatureExtractor& extractor, const std::vector<std::string>& imagePaths,
                  const std::string& databasePath, std::optional<ImageFeatureStore>& store);

// Prints the stored images nearest to the query image, then closes `store`. Returns false
// when the query image yields an empty vector. An unreadable query image propagates as the
// extractor's error.
bool queryAndReport(FeatureExtractor& extractor, std::optional<ImageFeatureStore>& store,
                    const std::string& queryImagePath);
