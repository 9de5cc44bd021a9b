// Light sources: entity lights and their flags, area lights with their
// subdivision and backsplash, envelopes and PVS bounds, the light list of a
// surface, and the strength of a light at a point.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/windings.h"
#include "light/light_fixture.h"
#include "support/test_support.h"

namespace {

// Makes lights from entity text, from glowing surfaces or by hand, and checks the fields,
// envelopes, culling and strengths that result. The lights live in one list under lightSources, to
// which MakeEntityLights, AddAreaLights, MakeSurfaceLights and NewLight add, so a test that counts
// afresh resets or frees it first. SetupEnvelopes then gives the lights their reach for one phase,
// and gathering depends on it: a light left at envelope 0 is culled. SampleAttenuation and
// PolygonFormFactor need no level and are tried on lights and windings that stand alone.
class Lights : public LightTest {
 protected:
  // The pointers lead into the list under lightSources and are good until the lights are freed, so
  // callers fetch them anew after a reset.
  static std::vector<const Light*> OfType(int type) {
    std::vector<const Light*> list;
    for (const Light* l : LightListInOrder())
      if (l->type == type) list.push_back(l);
    return list;
  }
  // The worldspawn is entity 0 and the light under test entity 1, the number that the expected
  // messages carry. pairs must be whole lines of key and value.
  static std::string EntityLightError(const std::string& pairs) {
    ResetEntities();
    Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"light\"\n" + pairs + "}\n");
    return ErrorOf(MakeEntityLights);
  }
  // The corners run clockwise as seen from above, the order used here with an upward normal. The
  // downward-facing square of the strength test runs the other way round.
  static WindingPtr Square(float size, float z = 0.0f) {
    const Vec3 points[4] = {{0, 0, z}, {0, size, z}, {size, size, z}, {size, 0, z}};
    return WindingFromPoints(points, 4);
  }
};

TEST_F(Lights, EntityLightsTakeTheirFlagsIntensityAndColour) {
  struct Case {
    const char* pairs;
    int variant;
    int flags;
    int photons;
  };
  // Photons are the intensity times 7500: 10 gives 75000, and without a key 300 gives 2250000.
  // Spawnflag 1 turns 0x119 into 0x11a under variant 1 but not under variant 0. Spawnflag 16 takes
  // bit 0x8 from a plain light, while lightJunior keeps that bit and lacks 0x10. The 1e30 is
  // finite, so it is clamped rather than refused.
  const Case cases[] = {
      {"\"classname\" \"light\"", 1, 0x119, 2250000},
      {"\"classname\" \"light\"\n\"spawnflags\" \"1\"", 1, 0x11a, 2250000},
      {"\"classname\" \"light\"\n\"spawnflags\" \"1\"", 0, 0x119, 2250000},
      {"\"classname\" \"light\"\n\"spawnflags\" \"3\"\n\"light\" \"100\"", 1, 0x11a, 750000},
      {"\"classname\" \"light\"\n\"spawnflags\" \"17\"\n\"_light\" \"10\"", 1, 0x112, 75000},
      {"\"classname\" \"lightJunior\"\n\"spawnflags\" \"17\"", 1, 0x10a, 2250000},
      {"\"classname\" \"light_fluoro\"\n\"light\" \"1e30\"", 1, 0x119, MAX_LIGHT_PHOTONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    // One reset empties the light list and the other the entities; without both, the count of 1
    // below would not hold from the second row on.
    ResetLightRun();
    ResetEntities();
    settings.lightSpawnflagVariant = c.variant;
    Entities(std::string("{\n\"classname\" \"worldspawn\"\n}\n{\n\"origin\" \"1 2 3\"\n") + c.pairs + "\n}\n");
    MakeEntityLights();
    ASSERT_EQ(lightSources.pointLightCount, 1);
    const Light& light = *lightSources.lights;
    EXPECT_EQ(light.flags, c.flags);
    EXPECT_EQ(light.photons, c.photons);
    EXPECT_EQ(light.type, LIGHT_POINT);
    EXPECT_EQ(light.origin[2], 3.0f);
    EXPECT_EQ(light.color[0], 1.0f);
  }

  ResetLightRun();
  ResetEntities();
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"light\"\n\"_color\" \"0.5 1 0.25\"\n\"fade\" "
           "\"-2\"\n}\n{\n\"classname\" \"info_null\"\n}\n");
  MakeEntityLights();
  // Of the three entities just the light makes one, and its fade of -2 ends up as 1.
  EXPECT_EQ(LightListInOrder().size(), 1u);
  EXPECT_EQ(lightSources.lights->fade, 1.0f);
  EXPECT_EQ(lightSources.lights->color[0], 0.5f);
  EXPECT_EQ(lightSources.lights->color[1], 1.0f);

  // 1e999 is too large for a floating-point number and is refused as not finite, unlike the 1e30
  // above.
  EXPECT_EQ(EntityLightError("\"light\" \"1e999\"\n"), "Entity 1: its \"light\" \"1e999\" is not a finite number");
  EXPECT_EQ(EntityLightError("\"origin\" \"0 nan 0\"\n"), "Entity 1: its \"origin\" \"0 nan 0\" is not made of finite numbers");
  EXPECT_EQ(EntityLightError("\"_color\" \"1 inf 1\"\n"), "Entity 1: its \"_color\" \"1 inf 1\" is not made of finite numbers");
}

TEST_F(Lights, SpotLightsAimAtTheirTargetAndAMissingTargetIsReported) {
  Entities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"light\"\n\"origin\" \"0 0 100\"\n\"target\" "
           "\"t\"\n\"radius\" \"34\"\n}\n{\n\"targetname\" \"t\"\n\"origin\" \"0 0 0\"\n}\n{\n\"classname\" "
           "\"light\"\n\"origin\" \"-7.9 3 2\"\n\"target\" \"none\"\n}\n");
  ConsoleCapture console;
  MakeEntityLights();
  // The message cuts the coordinates toward zero, so -7.9 is printed as -7.
  EXPECT_EQ(console.Text(), "WARNING: Light at (-7 3 2) has missing target\n");
  const std::vector<const Light*> lights = LightListInOrder();
  ASSERT_EQ(lights.size(), 2u);
  // The newest light comes first in the list. Index 0 is therefore the second light entity, which
  // stays a point light for want of its target, and index 1 is the spot.
  EXPECT_EQ(lights[0]->type, LIGHT_POINT);
  const Light& spot = *lights[1];
  EXPECT_EQ(spot.type, LIGHT_SPOT);
  EXPECT_EQ(spot.normal[2], -1.0f);
  // This is (34 + 16) / 100: the cone is 16 units wider than the "radius" key at the target's
  // distance of 100.
  EXPECT_FLOAT_EQ(spot.radiusByDist, 50.0f / 100.0f);
}

TEST_F(Lights, AreaLightsSplitAboveTheirSubdivisionAndOnlyWholeOnesSplashBack) {
  ShaderInfo* glow = FindShaderInfo("glow");
  glow->surfacelight = 100;
  glow->color = Vec3(1.0f, 0.5f, 0.25f);
  struct Case {
    float size;
    float subdivision;
    size_t areaLights;
    size_t splashes;
  };
  // A side above the limit is halved until it fits. 2000 goes to 1000 and then 500, which makes 4
  // x 4 = 16 pieces; 900 with a limit of 100 takes four halvings to 56.25, which makes 16 x 16 =
  // 256. The uncut 900 is the one row with a splash.
  const Case cases[] = {{2000, 999, 16, 0}, {900, 999, 1, 1}, {1000, 999, 4, 0}, {900, 100, 256, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ResetLightRun();
    AddAreaLights(glow, Square(c.size), {0, 0, 1}, c.subdivision, true);
    const std::vector<const Light*> areas = OfType(LIGHT_AREA);
    EXPECT_EQ(areas.size(), c.areaLights);
    EXPECT_EQ(static_cast<size_t>(lightSources.areaLightCount), c.areaLights);
    EXPECT_EQ(OfType(LIGHT_POINT).size(), c.splashes);
    // The pieces are equal squares, so the side of one is the whole side over the root of their
    // number: 2000 / 4 = 500.
    const float piece = c.size / std::sqrt(static_cast<float>(c.areaLights));
    for (const Light* l : areas) {
      EXPECT_EQ(l->flags, 0x1a);
      // The origin is moved 1 unit off the surface along the normal, while dist remains that of
      // the surface's own plane.
      EXPECT_EQ(l->origin[2], 1.0f);
      EXPECT_EQ(l->dist, 0.0f);
      // A piece of 500 x 500 gives 100 x 250000 x 0.25 = 6250000 photons; the slack of 64 allows
      // for float rounding at such sizes.
      EXPECT_NEAR(l->photons, 100.0f * piece * piece * 0.25f, 64.0f);
      EXPECT_FLOAT_EQ(l->areaIntensity, 100.0f * 3.0f * 0.25f);
    }
  }
  // The one backsplash light of the 900 floor stands 24 units off its centre.
  ResetLightRun();
  AddAreaLights(glow, Square(900), {0, 0, 1}, 999, true);
  const Light& splash = *OfType(LIGHT_POINT)[0];
  const Light& area = *OfType(LIGHT_AREA)[0];
  EXPECT_EQ(splash.flags, 0x11a);
  EXPECT_EQ(splash.origin[2], 25.0f);
  EXPECT_EQ(splash.origin[0], 450.0f);
  // The splash gets a twentieth of the area light's photons, about 1012500 of 20250000.
  EXPECT_EQ(splash.photons, static_cast<int>(static_cast<float>(area.photons) * 0.05f));

  // No light below one square unit, and a strip too thin to cut ends.
  ResetLightRun();
  // A right triangle with sides of 1 has an area of 0.5.
  const Vec3 tiny[3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  AddAreaLights(glow, WindingFromPoints(tiny, 3), {0, 0, 1}, 999, true);
  EXPECT_EQ(lightSources.lights, nullptr);
  // Cut down to pieces 100 / 512 wide, which the clip's epsilon no longer cuts.
  const Vec3 strip[4] = {{0, 0, 0}, {0, 10, 0}, {100, 10, 0}, {100, 0, 0}};
  AddAreaLights(glow, WindingFromPoints(strip, 4), {0, 0, 1}, 0.01f, true);
  // Nine halvings make 2^9 = 512 pieces. Each is about 0.195 x 10 = 1.95 square units, so none
  // falls below the limit of one.
  EXPECT_EQ(lightSources.areaLightCount, 512);

  // Fog lights both sides.
  ResetLightRun();
  // ResetLightRun leaves the shaders alone, so this change to glow stays in force and has to come
  // after the cases without fog. It shows in the flags as bit 0x4 on top of 0x1a.
  glow->contentsFlags |= CONTENTS_FOG;
  AddAreaLights(glow, Square(100), {0, 0, 1}, 999, false);
  EXPECT_EQ(lightSources.lights->flags, 0x1e);
}

TEST_F(Lights, SurfaceLightsUseTheDefaultSubdivisionForNoneOrANegativeOne) {
  for (float subdivide : {0.0f, -5.0f}) {
    SCOPED_TRACE(subdivide);
    ResetAll();
    level = LevelBuilder();
    ShaderInfo* glow = SetShader("glow", 0, CONTENTS_SOLID);
    glow->surfacelight = 50;
    glow->lightsubdivide = subdivide;
    OpenBox({-10, -10, -10}, {2000, 2000, 100});
    Floor(level.Shader("glow"), 0, 0, 0, 900, 0, 0, 0, 57, 57);
    WorldModel({-10, -10, -10}, {2000, 2000, 100});
    PrepareRun();
    MakeSurfaceLights();
    // The 900 floor stays whole and splashes back, as it does with 999 in the test above. Taken
    // literally, a limit of 0 or -5 could not leave it in one piece.
    EXPECT_EQ(lightSources.areaLightCount, 1);
    EXPECT_EQ(OfType(LIGHT_POINT).size(), 1u);
  }
  // A sprite makes one light at its centre that no phase uses.
  ResetAll();
  level = LevelBuilder();
  ShaderInfo* sprite = SetShader("sprite", 0, CONTENTS_SOLID);
  sprite->surfacelight = 50;
  sprite->autosprite = 1;
  OpenBox({-10, -10, -10}, {100, 100, 100});
  Floor(level.Shader("sprite"), 0, 0, 0, 32, 0, 0, 0, 3, 3);
  WorldModel({-10, -10, -10}, {100, 100, 100});
  PrepareRun();
  MakeSurfaceLights();
  ASSERT_EQ(LightListInOrder().size(), 1u);
  EXPECT_EQ(lightSources.lights->flags, 0);
  EXPECT_EQ(lightSources.lights->origin[0], 16.0f);
  // The first argument of SetupEnvelopes chooses the grid phase and the second the fast mode, so
  // this call and the next cover both phases.
  SetupEnvelopes(false, false);
  EXPECT_EQ(lightSources.lights->envelope, 0.0f);
  SetupEnvelopes(true, true);
  EXPECT_EQ(lightSources.lights->envelope, 0.0f);
}

TEST_F(Lights, EnvelopesReachTheFarthestCornerOfWhatTheLightSees) {
  OpenBox({0, 0, 0}, {256, 256, 256});
  WorldModel({0, 0, 0}, {256, 256, 256});
  PrepareRun();
  struct Case {
    Vec3 origin;
    float envelope;
  };
  // sqrt(2250000) = 1500 before the clamp; a light near the box's far side
  // still reaches the near corner.
  const Case cases[] = {{{32, 32, 32}, Vec3Length({224, 224, 224})},
                        {{224, 224, 224}, Vec3Length({224, 224, 224})},
                        {{128, 128, 128}, Vec3Length({128, 128, 128})},
                        {{-64, 0, 0}, 0.0f}};
  for (const Case& c : cases) {
    // The list must be emptied for each case, or the printed total would grow past 1.
    FreeLights();
    Light* light = NewLight();
    light->flags = 0x11a;
    light->photons = 2250000;
    light->origin = c.origin;
    {
      ConsoleCapture console;
      SetupEnvelopes(false, false);
      EXPECT_EQ(console.Text(), c.envelope ? "1 total lights\n0 culled lights\n" : "1 total lights\n1 culled lights\n");
    }
    EXPECT_FLOAT_EQ(light->envelope, c.envelope) << c.origin[0];
    EXPECT_FLOAT_EQ(light->envelopeSquared, c.envelope * c.envelope);
    if (c.envelope) {
      EXPECT_EQ(light->cluster, 0);
      EXPECT_EQ(light->maxs[0], 256.0f);
    }
  }
  // Before the clamp: sqrt(photons) for a point light, in a box far larger than it reaches.
  ResetAll();
  level = LevelBuilder();
  OpenBox({-5000, -5000, -5000}, {5000, 5000, 5000});
  PrepareRun();
  Light* light = NewLight();
  light->flags = 0x11a;
  light->photons = 2250000;
  SetupEnvelopes(false, false);
  EXPECT_EQ(light->envelope, 1500.0f);
  // SetupEnvelopes works out a phase's flags from createdFlags, so a light that has been set up
  // once is changed there. 2250000 x 0.000125 is 281.25, and less 1 it is 280.25.
  light->createdFlags = 0x119;  // linear: photons x 0.000125 - 1
  SetupEnvelopes(false, false);
  EXPECT_FLOAT_EQ(light->envelope, 280.25f);
  SetupEnvelopes(true, false);
  EXPECT_FLOAT_EQ(light->envelope, 280.25f);
  // 0x111 is 0x119 without bit 0x8, the bit that lets a light into the grid.
  light->createdFlags = 0x111;  // not in the grid
  SetupEnvelopes(true, false);
  EXPECT_EQ(light->envelope, 0.0f);
  light->photons = -500;  // a negative light never reaches anything
  light->createdFlags = 0x11a;
  SetupEnvelopes(false, false);
  EXPECT_EQ(light->envelope, 0.0f);

  // The fast mode of one phase does not carry into the next.
  FreeLights();
  Light* area = NewLight();
  area->type = LIGHT_AREA;
  area->flags = 0x1a;
  area->areaIntensity = 75.0f;
  area->origin = Vec3(32, 32, 1);
  area->normal = Vec3(0, 0, 1);
  area->winding = Square(64);
  SetupEnvelopes(true, true);
  EXPECT_TRUE(area->flags & LIGHT_FAST);
  const float fastEnvelope = area->envelope;
  EXPECT_GT(fastEnvelope, 100.0f);
  EXPECT_LT(fastEnvelope, 65536.0f);
  SetupEnvelopes(false, false);
  // If the flag stayed set, the surface phase would use the shorter fast reach.
  EXPECT_FALSE(area->flags & LIGHT_FAST);
  EXPECT_GT(area->envelope, fastEnvelope);
}

TEST_F(Lights, GatherLightsCullsByEnvelopePlaneClusterAndBounds) {
  OpenBox({0, 0, 0}, {1024, 1024, 1024});
  PrepareRun();
  auto add = [](Vec3 origin, int photons) {
    Light* l = NewLight();
    l->flags = 0x11a;
    l->photons = photons;
    l->origin = origin;
    return l;
  };
  add({100, 100, 50}, 2250000);     // reaches the box
  add({100, 100, -0.5f}, 2250000);  // in solid: envelope 0
  // The root of 100 photons gives an envelope of 10 units.
  add({100, 100, 900}, 100);        // too weak to reach it
  Light* behind = add({512, 512, 512}, 2250000);
  SetupEnvelopes(false, false);
  TraceWork work;
  const Vec3 up(0, 0, 1);
  // The box of a surface at z = 600, facing up: the light at z = 512 is behind it.
  GatherLights({64, 64, 600}, {128, 128, 600}, &up, 0, LIGHT_SURFACES, work);
  ASSERT_EQ(work.lights.size(), 0u);
  EXPECT_EQ(lightSources.planeCulled, 2);
  EXPECT_EQ(lightSources.envelopeCulled, 2);
  GatherLights({64, 64, 0}, {128, 128, 0}, &up, 0, LIGHT_SURFACES, work);
  EXPECT_EQ(work.lights.size(), 2u);
  // Without a normal there is no plane test, and cluster -1 rules no light out; the same two
  // remain.
  GatherLights({64, 64, 0}, {128, 128, 0}, nullptr, -1, LIGHT_SURFACES, work);
  EXPECT_EQ(work.lights.size(), 2u);
  // A cluster that the light's cluster cannot see.
  const int32_t header[2] = {2, 1};
  std::memcpy(bsp.visData, header, 8);
  bsp.visData[8] = 0x1;
  bsp.visData[9] = 0x2;
  bsp.visDataSize = 10;
  GatherLights({64, 64, 0}, {128, 128, 0}, &up, 1, LIGHT_SURFACES, work);
  EXPECT_EQ(work.lights.size(), 0u);
  // The weak light is among the three, so the cluster is tested before the envelope. The light in
  // solid is the one not counted.
  EXPECT_EQ(lightSources.clusterCulled, 3);
  // Boxes that do not overlap the light's PVS bounds.
  behind->mins = Vec3(0, 0, 0);
  behind->maxs = Vec3(10, 10, 10);
  bsp.visDataSize = 0;
  // The counters add up over the calls, so the gain of this call is what gets compared.
  const long long bounds = lightSources.boundsCulled;
  GatherLights({500, 500, 500}, {520, 520, 520}, nullptr, 0, LIGHT_SURFACES, work);
  EXPECT_EQ(lightSources.boundsCulled, bounds + 1);
  ReleaseLightList(work);
  EXPECT_TRUE(work.lights.empty());
}

TEST_F(Lights, GatheringMakesNothingItselfOnAWorkerThread) {
  OpenBox({0, 0, 0}, {256, 256, 256});
  Floor(level.Shader("floor"), 0, 0, 0, 32, 0, 0, 0, 3, 3);
  // These steps stand in place of PrepareRun, so that the surface clusters and the envelopes are
  // still missing when gathering is first tried.
  AllocateSurfaceTables();
  InitTrace();
  Light* light = NewLight();
  light->flags = 0x11a;
  light->photons = 2250000;
  light->origin = Vec3(16, 16, 100);
  // Without the surface clusters the gathering refuses, instead of making them.
  TraceWork work;
  EXPECT_EQ(ErrorOf([] {
              TraceWork w;
              GatherLightsForSurface(0, w);
            }),
            "GatherLightsForSurface: the surface tables are not set up");
  // Without envelopes every light is culled, instead of their being set up there.
  SetupClusters();
  GatherLightsForSurface(0, work);
  EXPECT_TRUE(work.lights.empty());
  // A count still at 0 shows that gathering did not run SetupEnvelopes by itself.
  EXPECT_EQ(lightSources.lightCount, 0);
  SetupEnvelopes(false, false);
  GatherLightsForSurface(0, work);
  EXPECT_EQ(work.lights.size(), 1u);
}

TEST_F(Lights, FormFactorOfAPolygon) {
  // A small square seen face on from far away: about its area over pi r^2.
  const Vec3 small[4] = {{-1, -1, 100}, {1, -1, 100}, {1, 1, 100}, {-1, 1, 100}};
  WindingPtr w = WindingFromPoints(small, 4);
  const float f = PolygonFormFactor({0, 0, 0}, {0, 0, 1}, w.get());
  // The area of 4 over pi x 10000 is about 0.000127. The sign depends on the order of the corners,
  // so the size is compared here, and the next line checks that turning the normal flips the sign.
  EXPECT_NEAR(std::fabs(f), 4.0f / (3.14159265f * 10000.0f), 2e-6f);
  EXPECT_FLOAT_EQ(PolygonFormFactor({0, 0, 0}, {0, 0, -1}, w.get()), -f);
  // This normal lies along the square's plane and the square extends equally to both sides of the
  // point, so the two halves cancel.
  EXPECT_NEAR(PolygonFormFactor({0, 0, 0}, {1, 0, 0}, w.get()), 0.0f, 1e-7f);
  // A vast square just in front fills the half space.
  const Vec3 vast[4] = {{-1e5f, -1e5f, 1}, {1e5f, -1e5f, 1}, {1e5f, 1e5f, 1}, {-1e5f, 1e5f, 1}};
  WindingPtr big = WindingFromPoints(vast, 4);
  EXPECT_NEAR(std::fabs(PolygonFormFactor({0, 0, 0}, {0, 0, 1}, big.get())), 1.0f, 1e-3f);
}

TEST_F(Lights, StrengthOfEachKindOfLightAtAPoint) {
  auto pointLight = [](int flags, int photons) {
    auto light = std::make_unique<Light>();
    light->flags = flags;
    light->photons = photons;
    light->origin = Vec3(0, 0, 100);
    return light;
  };
  const auto point = pointLight(0x11a, 100000);
  const auto linear = pointLight(0x119, 100000);
  linear->fade = 0.05f;
  const auto spot = pointLight(0x11a, 100000);
  spot->type = LIGHT_SPOT;
  spot->normal = Vec3(0, 0, -1);
  spot->radiusByDist = 0.5f;  // a cone of radius 50 on the floor
  // At the floor this gives 5000 / 10000 = 0.5. The two weak lights differ in bit 0x100 alone:
  // with it so small a strength is dropped, without it the strength is kept.
  const auto weak = pointLight(0x11a, 5000);
  const auto weakSlow = pointLight(0x1a, 5000);
  Light area;
  area.type = LIGHT_AREA;
  area.flags = 0x1a;
  area.areaIntensity = 75.0f;
  area.origin = Vec3(32, 32, 101);
  area.normal = Vec3(0, 0, -1);
  // For a downward normal the plane z = 100 has the distance -1 x 100.
  area.dist = -100.0f;
  const Vec3 square[4] = {{0, 0, 100}, {64, 0, 100}, {64, 64, 100}, {0, 64, 100}};
  area.winding = WindingFromPoints(square, 4);

  struct Case {
    const char* name;
    const Light* light;
    Vec3 point;
    Vec3 normal;
    bool lit;
    float strength;
  };
  const float d2 = 100.0f * 100.0f;
  // At an angle the point is 100 down and 100 across, so the squared distance doubles and the
  // cosine of 45 degrees takes its share: 5 x 0.707 = 3.54. At 5 units the distance counts as 16,
  // giving 390.6. The linear light gives 12.5 less 0.05 x 100 = 7.5. The cone has a radius of 50
  // on the floor, so 34 is inside and 51 outside. A strength of -1 asks just for a positive
  // result.
  const Case cases[] = {
      {"point below", point.get(), {0, 0, 0}, {0, 0, 1}, true, 100000.0f / d2},
      {"point at an angle", point.get(), {100, 0, 0}, {0, 0, 1}, true, 100000.0f / (2 * d2) * 0.70710677f},
      {"point facing away", point.get(), {0, 0, 0}, {0, 0, -1}, false, 0},
      {"closer than 16", point.get(), {0, 0, 95}, {0, 0, 1}, true, 100000.0f / 256.0f},
      {"linear", linear.get(), {0, 0, 0}, {0, 0, 1}, true, 100000.0f * 0.000125f - 5.0f},
      {"spot centre", spot.get(), {0, 0, 0}, {0, 0, 1}, true, 100000.0f / d2},
      {"spot edge", spot.get(), {34, 0, 0}, {0, 0, 1}, true, -1},
      {"spot outside", spot.get(), {51, 0, 0}, {0, 0, 1}, false, 0},
      {"fast and weak", weak.get(), {0, 0, 0}, {0, 0, 1}, false, 0},
      {"weak but not fast", weakSlow.get(), {0, 0, 0}, {0, 0, 1}, true, 5000.0f / d2},
      {"area below", &area, {32, 32, 0}, {0, 0, 1}, true, -1},
      {"area behind", &area, {32, 32, 200}, {0, 0, -1}, false, 0},
  };
  for (const Case& c : cases) {
    float strength = 0;
    EXPECT_EQ(SampleAttenuation(*c.light, c.point, c.normal, strength), c.lit) << c.name;
    if (!c.lit) continue;
    if (c.strength >= 0) {
      // The slack grows with the expected value, from 0.0001 up to about 0.039 for 390.6.
      EXPECT_NEAR(strength, c.strength, 1e-4f * std::fmax(1.0f, c.strength)) << c.name;
    } else {
      EXPECT_GT(strength, 0.0f) << c.name;
    }
  }
  float edge = 0, centre = 0;
  SampleAttenuation(*spot, {34, 0, 0}, {0, 0, 1}, edge);
  SampleAttenuation(*spot, {0, 0, 0}, {0, 0, 1}, centre);
  // Distance and angle alone would leave 10000 / 11156 x 0.947, about 0.85 of the centre's
  // strength. A bound of 0.6 therefore shows that the cone itself fades toward its rim.
  EXPECT_LT(edge, centre * 0.6f);
}

}  // namespace
