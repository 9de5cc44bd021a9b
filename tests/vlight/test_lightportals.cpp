// The volume lighter's portal records, and portal files it must refuse
// before anything is written: broken ones and those of another level.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/output.h"
#include "formats/bspfile.h"
#include "support/test_support.h"
#include "vlight/lightportals.h"
#include "vlight/vlightdata.h"
#include "vlight_fixture.h"

namespace {

// Loads portal text into the global vlight state against a small level of two clusters, then
// checks either the records made or the exact refusal message. The level must be built before
// loading, because the loader compares the file's cluster count and the level's leaves with each
// other. Tests that load repeatedly reset vlight in between, so that one attempt cannot affect the
// next.
class LightPortals : public ::testing::Test {
 protected:
  void SetUp() override {
    vlightfixture::BuildLevel({});
    ResetVLight();
  }
  void TearDown() override {
    ResetVLight();
    ResetBspFile();
    ResetOutput();
  }
  // A load that succeeds returns "(accepted)", which matches no expected message, so a wrongly
  // accepted file fails the comparison.
  std::string LoadError(const std::string& text) {
    try {
      LoadLightPortalText(text.data(), text.size());
    } catch (const FatalError& error) {
      return error.what();
    }
    return "(accepted)";
  }
};

TEST_F(LightPortals, EachLineMakesARecordInBothClustersFacingAcrossIt) {
  const std::string text = vlightfixture::TwoClusterPortals();
  LoadLightPortalText(text.data(), text.size());
  ASSERT_EQ(vlight.portals.size(), 2u);
  EXPECT_EQ(vlight.clusters[0].portals, std::vector<int>({0}));
  EXPECT_EQ(vlight.clusters[1].portals, std::vector<int>({1}));
  const LightPortal& out0 = vlight.portals[0];
  const LightPortal& out1 = vlight.portals[1];
  EXPECT_EQ(out0.cluster, 1);
  EXPECT_EQ(out1.cluster, 0);
  // A record's plane faces away from its own cluster.
  EXPECT_FLOAT_EQ(out0.plane.normal[0], -1.0f);
  EXPECT_FLOAT_EQ(out1.plane.normal[0], 1.0f);
  // The two records hold the same points in opposite order, as their planes face opposite ways:
  // point 0 of one matches point 3 of the other.
  for (int i = 0; i < 4; i++) EXPECT_EQ(out1.points[static_cast<size_t>(i)][1], out0.points[static_cast<size_t>(3 - i)][1]);
  EXPECT_FLOAT_EQ(out0.sphereOrigin[2], 128.0f);
  // The sphere reaches the portal's corners from its centre: half extents of 512 and 384 give a
  // radius of 640.
  EXPECT_NEAR(out0.sphereRadius, std::sqrt(512.0f * 512.0f + 384.0f * 384.0f), 1e-2);
}

TEST_F(LightPortals, RefusesBrokenFilesAndFilesOfOtherLevels) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string square = "4 0 1 0 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n";
  // Counts are refused before the data they announce is needed: the header claiming 100000 portals
  // is just 16 bytes long, and the 65-point portal supplies a single point. With two clusters the
  // valid numbers are 0 and 1, so a portal naming cluster 2 fails.
  const Case cases[] = {
      {"", "Load Portals: failed to read header"},
      {"PRT2\n2\n0\n0\n", "Load Portals: not a portal file"},
      {"PRT1\n16384\n0\n0\n", "More than 16384 clusters in portal file\n"},
      {"PRT1\n-2\n0\n0\n", "Load Portals: -2 portalclusters is not a count"},
      {"PRT1\n2\n-1\n0\n", "Load Portals: -1 numportals is not a count"},
      {"PRT1\n2\n100000\n0\n", "Load Portals: the header counts 100000 portals, more than the file's 16 bytes can hold"},
      {"PRT1\n3\n0\n0\n", "Load Portals: the portal file has 3 clusters but the level has 2; it belongs to another level"},
      {"PRT1\n2\n1\n0\n4 0 2 0 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n", "Load Portals: reading portal 0"},
      {"PRT1\n2\n1\n0\n4 0 1 x (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n", "Load Portals: reading hint state"},
      {"PRT1\n2\n1\n0\n4 0 1 0 (0 0 0 ) (0 nan 64 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 0 has a coordinate that is not a finite number"},
      {"PRT1\n2\n1\n0\n65 0 1 0 (0 0 0 )", "Load Portals: portal 0 has too many points"},
  };
  for (const Case& c : cases) {
    ResetVLight();
    EXPECT_EQ(LoadError(c.text), c.message) << c.text;
  }
  // Each line adds a record to both clusters, so the first 128 fill cluster 0 and the line with
  // index 128 is one too many.
  std::string many = "PRT1\n2\n129\n0\n";
  for (int i = 0; i < 129; i++) many += square;
  ResetVLight();
  EXPECT_EQ(LoadError(many), "Leaf with too many portals: cluster 0 at portal 128");
}

TEST_F(LightPortals, ALevelLeafOutsideThePortalFilesClustersIsRefused) {
  bsp.visDataSize = 0;  // the cluster count then comes from the leaves
  bsp.leafs[2].cluster = 2;
  const std::string text = vlightfixture::TwoClusterPortals();
  EXPECT_EQ(LoadError(text), "Load Portals: the portal file has 2 clusters but the level has 3; it belongs to another level");
  // The vis header now states 2 clusters of 8 bytes each, 24 bytes with the header itself. The
  // counts therefore agree, and only the check of each leaf's cluster can catch leaf 2.
  const int32_t header[2] = {2, 8};
  std::memcpy(bsp.visData, header, sizeof(header));
  bsp.visDataSize = 24;
  ResetVLight();
  EXPECT_EQ(LoadError(text), "Load Portals: leaf 2 lies in cluster 2, outside the portal file's 2 clusters");
}

TEST_F(LightPortals, AMissingFileIsTheSpecifiedReadError) {
  TempDir dir;
  try {
    LoadLightPortals(dir.File("none.prt"));
    FAIL();
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "Load Portals: couldn't read " + dir.File("none.prt") + "\n");
  }
}

}  // namespace
