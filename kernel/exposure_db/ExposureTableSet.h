#pragma once
// The four tables a conversion writes (t_exposure_layer, t_exposure_mainfield,
// t_exposure_subfield, t_exposure_graphic) are replaced as a whole. The conversion fills staged
// copies of them (kTableName + kStagedSuffix, through each table-access object's GetStaged())
// while the tables in use stay as they are, and puts the staged tables in their place in one
// transaction at its end. A conversion that fails discards its staged tables, so the database
// holds the last conversion that succeeded, never a mixture of two, and a layer row always
// agrees with its field and shape rows.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

constexpr const char* kStagedSuffix = "_next";

// Drops the staged tables an earlier conversion left behind and makes them anew, empty. False
// when one cannot be made (the database trace has the reason).
bool BeginStagedExposureTables();

// In one transaction: drops the four tables in use, renames the staged ones in their place and
// gives them the indexes of the tables in use. False when any statement fails: the tables in use
// are then exactly as they were.
bool PutStagedExposureTablesInPlace();

// Drops the staged tables.
void DiscardStagedExposureTables();

// Drops the staged tables a conversion killed half-way left in the database file, when the file
// exists (nothing is created); for the start of the process, before any conversion. The number
// of tables dropped.
int DiscardLeftoverStagedExposureTables();

// Sets failedJobs of the rows in use of the named layers (their latest conversion failed, or
// succeeded when 0), in one transaction. False when the update fails.
bool MarkExposureLayersConverted(const std::vector<std::string>& layerNames, uint64_t failedJobs);

// How many writes of the exposure database so far failed because it or its disk is full: a
// task compares the count at its end with the one at its start.
uint64_t ExposureDatabaseFullErrors();

}  // namespace Travine
