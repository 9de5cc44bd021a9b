/*
 * Checks how map entities and hand-built trees are turned into the level's tables: model and light
 * style numbers, shader records, nodes with their leaves, model bounds and the limits of the
 * tables. The trees are put together on the stack, so that each expected index can be worked out
 * from their shape, while the maps are short texts passed to Load. Emitted records are read back
 * from the counters and arrays of the shared bsp, which emission appends to, so BeginBSPFile comes
 * before nodes, leaves or models are written. A broken limit arrives as a FatalError, whose exact
 * text is compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compile/emission.h"
#include "map_fixture.h"

namespace {

class EmissionTest : public MapFixture {};

TEST_F(EmissionTest, ModelNumbersAndLightStyles) {
  std::string text = World(OldBox(Vec3(-64, -64, -64), Vec3(64, 64, 0)));
  text += "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(0, 0, 0), Vec3(16, 16, 16)) + "}\n";
  text += "{\n\"classname\" \"light\"\n\"targetname\" \"hall\"\n\"origin\" \"0 0 32\"\n}\n";
  text += "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 8\"\n}\n";
  text += "{\n\"classname\" \"func_wall\"\n" + OldBox(Vec3(32, 0, 0), Vec3(48, 16, 16)) + "}\n";
  text += "{\n\"classname\" \"LIGHTspot\"\n\"targetname\" \"cellar\"\n}\n";
  text += "{\n\"classname\" \"light\"\n\"targetname\" \"hall\"\n}\n";
  text += "{\n\"classname\" \"light\"\n}\n";
  Load(text);
  SetModelNumbers();
  SetLightStyles();
  struct Expected {
    int entity;
    const char* model;
    const char* style;
  };
  // Brush entities are numbered from *1 in map order, the world being model 0: the door gets *1
  // and the wall *2. Named lights take styles from 32 up by first appearance: hall is 32, cellar
  // 33, and the second hall (entity 6) shares 32. LIGHTspot shows that the class is matched by its
  // start and without regard to case; the unnamed light 7 gets no style.
  const Expected expected[] = {{0, "", ""},   {1, "*1", ""}, {2, "", "32"}, {3, "", ""},
                               {4, "*2", ""}, {5, "", "33"}, {6, "", "32"}, {7, "", ""}};
  for (const Expected& e : expected) {
    // A key that was never set reads as an empty string, so an empty entry in the table means that
    // the entity must not have been given one.
    EXPECT_STREQ(EntityKeyValue(&EntityAt(e.entity), "model"), e.model) << e.entity;
    EXPECT_STREQ(EntityKeyValue(&EntityAt(e.entity), "style"), e.style) << e.entity;
  }
}

TEST_F(EmissionTest, TooManySwitchedLights) {
  std::string text = World("");
  // The bound is inclusive, which makes one name more than the limit. The names must all differ,
  // since a repeated one would share a style and use up no new number.
  for (int i = 0; i <= MAX_SWITCHED_LIGHTS; i++)
    text += "{\n\"classname\" \"light\"\n\"targetname\" \"t" + std::to_string(i) + "\"\n}\n";
  Load(text);
  try {
    SetLightStyles();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "stylenum == MAX_SWITCHED_LIGHTS");
  }
}

TEST_F(EmissionTest, ShaderRecordsIgnoreCaseAndKeepTheFirstName) {
  EXPECT_EQ(EmitShader("textures/Test/Wall"), 0);
  EXPECT_EQ(EmitShader("TEXTURES/test/wall"), 0);
  // A null name is recorded as noshader, so asking for that name outright finds the same record.
  EXPECT_EQ(EmitShader(nullptr), 1);
  EXPECT_EQ(EmitShader("noshader"), 1);
  EXPECT_EQ(bsp.numShaders, 2);
  EXPECT_EQ(BspName(bsp.shaders[0].shaderName), "textures/Test/Wall");
  EXPECT_EQ(BspName(bsp.shaders[1].shaderName), "noshader");
  // A name longer than the record is cut at its 64 bytes, never beyond.
  std::string longName(100, 'x');
  int index = EmitShader(longName.c_str());
  EXPECT_EQ(BspName(bsp.shaders[index].shaderName), std::string(64, 'x'));
  // The lookup has to stop at 64 bytes too: 70 letters differ from the stored text in full, yet
  // must find its record instead of adding a twin.
  EXPECT_EQ(EmitShader(std::string(70, 'x').c_str()), index);
}

TEST_F(EmissionTest, NodesAreNumberedDepthFirstFrontFirstAndLeavesAfterTheReservedOne) {
  // root (plane 0) -> front: node (plane 2) -> leaves A, B; back: leaf C.
  TreeNode leaves[3] = {};
  TreeNode inner{}, root{};
  for (TreeNode& leaf : leaves) {
    // A plane number of -1 marks a leaf. Cluster 7 tells these leaves from the reserved leaf 0,
    // whose cluster stays 0.
    leaf.planenum = -1;
    leaf.cluster = 7;
  }
  leaves[2].opaque = 1;
  inner.planenum = 2;
  inner.children[0] = &leaves[0];
  inner.children[1] = &leaves[1];
  root.planenum = 0;
  root.children[0] = &inner;
  root.children[1] = &leaves[2];
  root.mins = Vec3(-1.9f, 2.9f, -0.5f);
  root.maxs = Vec3(8.7f, 9.0f, 10.2f);
  // Five fragments of one map brush in the first leaf.
  Brush* source = AllocBrush(6);
  source->sourceBrush = source;
  source->outputNumber = 4;
  for (int i = 0; i < 5; i++) {
    Brush* fragment = CopyBrush(source);
    fragment->next = leaves[0].brushes;
    leaves[0].brushes = fragment;
  }
  // Each reference is given as next, then surface number, so this list reads 9, 3.
  leaves[0].drawSurfRefs = new DrawSurfRef{new DrawSurfRef{nullptr, 3}, 9};
  leaves[2].drawSurfRefs = new DrawSurfRef{nullptr, 5};

  BeginBSPFile();
  EXPECT_EQ(EmitDrawNodes(&root), 0);
  ASSERT_EQ(bsp.numNodes, 2);
  ASSERT_EQ(bsp.numLeafs, 4);
  // A leaf child is stored as -(leaf number + 1), which keeps leaf 0 apart from node 0. A, B and C
  // become leaves 1, 2 and 3, hence -2, -3 and -4, while the inner node is simply 1.
  EXPECT_EQ(bsp.nodes[0].child[0], 1);
  EXPECT_EQ(bsp.nodes[0].child[1], -4);
  EXPECT_EQ(bsp.nodes[1].child[0], -2);
  EXPECT_EQ(bsp.nodes[1].child[1], -3);
  EXPECT_EQ(bsp.nodes[1].planenum, 2);
  // Truncated toward zero.
  EXPECT_EQ(bsp.nodes[0].boundsMin[0], -1);
  EXPECT_EQ(bsp.nodes[0].boundsMin[1], 2);
  EXPECT_EQ(bsp.nodes[0].boundsMax[2], 10);
  EXPECT_EQ(bsp.leafs[0].cluster, 0);
  EXPECT_EQ(bsp.leafs[1].cluster, 7);
  // Fragments of one map brush are not merged: all five are listed, each under number 4.
  ASSERT_EQ(bsp.leafs[1].leafBrushCount, 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(bsp.leafBrushes[bsp.leafs[1].leafBrushStart + i], 4);
  // Surface lists in reference order (newest first); an opaque leaf has none.
  ASSERT_EQ(bsp.leafs[1].leafSurfaceCount, 2);
  EXPECT_EQ(bsp.leafSurfaces[bsp.leafs[1].leafSurfaceStart], 9);
  EXPECT_EQ(bsp.leafSurfaces[bsp.leafs[1].leafSurfaceStart + 1], 3);
  EXPECT_EQ(bsp.leafs[3].leafSurfaceCount, 0);

  // A tree of one leaf emits no node.
  EXPECT_EQ(EmitDrawNodes(&leaves[1]), -5);
  EXPECT_EQ(bsp.numNodes, 2);

  // The root's even plane passes, so the error has to come from the recursion into the inner node.
  inner.planenum = 3;
  try {
    EmitDrawNodes(&root);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "WriteDrawNodes_r: odd planenum");
  }
  for (TreeNode& leaf : leaves) {
    FreeBrushList(leaf.brushes);
    for (DrawSurfRef* ref = leaf.drawSurfRefs; ref;) {
      DrawSurfRef* next = ref->next;
      delete ref;
      ref = next;
    }
  }
  FreeBrush(source);
}

TEST_F(EmissionTest, ModelBoundsAreTheLightGridBrushesWhenThereAreAny) {
  WriteFile(dir.File("scripts/shaderlist.txt"), "test\ngrid\n");
  WriteFile(dir.File("scripts/grid.shader"), "textures/test/grid\n{\nsurfaceparm lightgrid\nsurfaceparm nonsolid\n}\n");
  ResetShaders();
  ReadShaderScripts();
  std::string text = World(OldBox(Vec3(-64, -64, -64), Vec3(64, 64, 0)));
  text += "{\n\"classname\" \"func_group\"\n}\n";
  text += "{\n\"classname\" \"func_door\"\n" + OldBox(Vec3(0, 0, 0), Vec3(256, 16, 16)) +
          OldBox(Vec3(8, 2, 4), Vec3(32, 8, 12), "test/grid 0 0 0 0.5 0.5") + "}\n";
  Load(text);
  BeginBSPFile();
  // The func_group leaves no entity of its own behind after loading, so the door is entity 1, not
  // 2.
  emissionState.currentEntity = 1;
  BeginModel();
  EXPECT_EQ(bsp.models[0].boundsMin[0], 8.0f);
  EXPECT_EQ(bsp.models[0].boundsMax[0], 32.0f);
  // Both brushes are written, with six sides each, although only the light grid brush sets the
  // bounds.
  EXPECT_EQ(bsp.numBrushes, 2);
  EXPECT_EQ(bsp.numBrushSides, 12);
}

TEST_F(EmissionTest, FullLumpsEndWithTheirLimitsName) {
  Load(World(OldBox(Vec3(0, 0, 0), Vec3(64, 64, 64))));
  // One leaf holding one brush fragment and one surface reference, under one node.
  TreeNode leaf{}, open{}, node{};
  leaf.planenum = open.planenum = -1;
  Brush* fragment = CopyBrush(WorldBrushes());
  leaf.brushes = fragment;
  leaf.drawSurfRefs = new DrawSurfRef{nullptr, 0};
  node.planenum = 0;
  node.children[0] = &leaf;
  node.children[1] = &open;
  struct Case {
    int* count;
    int full;
    std::function<void()> action;
    const char* message;
  };
  // Only the counters are raised, not the tables filled, so each action must throw before it
  // writes an entry. The brush and side cases run the same action, and the raised counter decides
  // which limit is met first. The blank at the end of the side limit's message belongs to the
  // text.
  const Case cases[] = {
      {&bsp.numShaders, MAX_MAP_SHADERS, [] { EmitShader("textures/new"); }, "MAX_MAP_SHADERS"},
      {&bsp.numModels, MAX_MAP_MODELS, [] { BeginModel(); }, "MAX_MAP_MODELS"},
      {&bsp.numBrushes, MAX_MAP_BRUSHES, [] { EmitBrushes(WorldBrushes()); }, "MAX_MAP_BRUSHES"},
      {&bsp.numBrushSides, MAX_MAP_BRUSHSIDES, [] { EmitBrushes(WorldBrushes()); }, "MAX_MAP_BRUSHSIDES "},
      {&bsp.numNodes, MAX_MAP_NODES, [&] { EmitDrawNodes(&node); }, "MAX_MAP_NODES"},
      {&bsp.numLeafs, MAX_MAP_LEAFS, [&] { EmitLeaf(&leaf); }, "MAX_MAP_LEAFS"},
      {&bsp.numLeafBrushes, MAX_MAP_LEAFBRUSHES, [&] { EmitLeaf(&leaf); }, "MAX_MAP_LEAFBRUSHES"},
      {&bsp.numLeafSurfaces, MAX_MAP_LEAFFACES, [&] { EmitLeaf(&leaf); }, "MAX_MAP_LEAFFACES"},
  };
  for (const Case& c : cases) {
    // Every case starts from empty tables, or the counter filled by the one before would throw
    // first. The counter is raised after these resets, which would otherwise undo it.
    ResetBspFile();
    ResetEmission();
    BeginBSPFile();
    *c.count = c.full;
    try {
      c.action();
      // Unlike FAIL, this does not return, so the remaining cases and the cleanup still run.
      ADD_FAILURE() << c.message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  FreeBrushList(leaf.brushes);
  delete leaf.drawSurfRefs;
}

}  // namespace
