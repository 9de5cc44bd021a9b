/*
 * Drives the visibility run from the command line to the saved level, and turns the flow's
 * per-side results into per-cluster rows. The switches fill vis and settings, then the level and
 * its portal file are loaded, checked against each other and optionally merged. After the flow, a
 * cluster's row is the union of what its sides can see, translated from side bits to cluster bits.
 * Merged clusters keep their numbers and get rows through the cluster that absorbed them. Rows may
 * be built only once the sides they read are done.
 */
#include "vis/vis.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"
#include "common/files.h"
#include "formats/bspfile.h"
#include "vis/flow.h"
#include "vis/merge.h"
#include "vis/visportals.h"
#include "vis/visdata.h"

namespace {

const char* const noFileMessage = "No file to process. Run with -? (or -h, -help) for help";

void PrintHelpEntry(const char* entry, const char* description) { PrintSwitchHelp(entry, 14, description); }

// Row c of the lump, least significant bit first in each byte.
void StoreClusterRow(int c, const uint64_t* row) {
  // Rows start 8 bytes into the lump. Shifting whole words keeps the byte order independent of the
  // machine: cluster 10 is bit 10 of word 0 and lands in byte 1 as bit 2.
  uint8_t* out = bsp.visData + 8 + static_cast<size_t>(c) * static_cast<size_t>(vis.leafBytes);
  for (int b = 0; b < vis.leafBytes; b++) out[b] = static_cast<uint8_t>(row[b >> 3] >> ((b & 7) * 8));
}

// Follows the links to the surviving cluster, the one whose lists still hold the sides; an
// unmerged cluster is its own root.
int RootCluster(int c) {
  while (vis.leafs[static_cast<size_t>(c)].merged >= 0) c = vis.leafs[static_cast<size_t>(c)].merged;
  return c;
}

}  // namespace

void PrintVisHelp() {
  Print("Usage: brask -vis <switches> <bspfile>\n");
  Print("\n");
  Print("**** SWITCHES ****\n");
  PrintHelpEntry("-?", "Displays this help");
  Print("%s\n", std::string(79, '-').c_str());
  PrintHelpEntry("-threads <n>", "Sets the number of threads used to compile the map");
  Print("%s(1 for 1 CPU - default 1)\n", std::string(18, ' ').c_str());
  PrintHelpEntry("-fast", "Calculates an approximate visiblity list");
  PrintHelpEntry("-merge", "Merges bsp leaves before calculating the visibility list");
  PrintHelpEntry("-nopassage", "Disables the passage visibility algorithm");
  PrintHelpEntry("-passageonly", "?");
  PrintHelpEntry("-level <n>", "*Unused*");
  PrintHelpEntry("-v", "Outputs verbose information");
  PrintHelpEntry("-nosort", "Do not sort the portals on complexity");
  PrintHelpEntry("-saveprt", "Do not delete the .prt file after creating the visibility list");
  PrintHelpEntry("-tmpin", "Inputs files from a folder called \"tmp\"");
  PrintHelpEntry("-tmpout", "Outputs files to a folder called \"tmp\"");
}

int ParseVisSwitches(int argc, char** argv) {
  struct FlagSwitch {
    const char* name;
    bool* flag;
    const char* printed;
  };
  // Switches that just set a bool of vis belong in this table; those with a value or another
  // target have a branch in the loop below.
  const FlagSwitch flags[] = {
      {"-fast", &vis.fastvis, "fastvis = true\n"},
      {"-merge", &vis.merge, "merge = true\n"},
      {"-nopassage", &vis.nopassage, "nopassage = true\n"},
      {"-passageonly", &vis.passageonly, "passageonly = true\n"},
  };
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    // The first argument without a dash is taken as the file name and ends the parsing.
    if (arg[0] != '-') break;
    // A value switch given last has no value and leaves no file name.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Error("%s", noFileMessage);
      // Moving i on here keeps the loop from reading the value as the next switch.
      return argv[++i];
    };
    const FlagSwitch* flag = nullptr;
    for (const FlagSwitch& entry : flags)
      if (!std::strcmp(arg, entry.name)) flag = &entry;
    if (!std::strcmp(arg, "-threads")) {
      settings.threads = ReadClampedInt(value());
    } else if (flag) {
      *flag->flag = true;
      Print("%s", flag->printed);
    } else if (!std::strcmp(arg, "-level")) {
      vis.testlevel = ReadClampedInt(value());
      Print("testlevel = %i\n", vis.testlevel);
    } else if (!std::strcmp(arg, "-v")) {
      settings.verbose = true;
      Print("verbose = true\n");
    } else if (!std::strcmp(arg, "-nosort")) {
      vis.nosort = true;
      Print("nosort = true\n");
    } else if (!std::strcmp(arg, "-saveprt")) {
      vis.saveprt = true;
      Print("saveprt = true\n");
    } else if (!std::strcmp(arg, "-tmpin")) {
      vis.inputBase = "/tmp";
    } else if (!std::strcmp(arg, "-tmpout")) {
      settings.outputBase = "/tmp";
    } else {
      Error("Unknown switch: \"%s\"", arg);
    }
  }
  // Fails both when no file name is left (i is argc) and when anything follows it, such as a
  // switch placed after the file.
  if (i != argc - 1) Error("%s", noFileMessage);
  return i;
}

int ReportActivePortals() {
  int active = 0, hints = 0;
  for (int k = 0; k < vis.numSides; k++) {
    const VisPortal& p = vis.portals[k];
    if (p.removed) continue;
    active++;
    if (p.hint) hints++;
  }
  Print("%6d active portals\n", active);
  Print("%6d hint portals\n", hints);
  return active;
}

int ClusterBitsFromPortalBits(const uint64_t* portalRow, uint64_t* clusterRow) {
  for (int w = 0; w < vis.portalWords; w++) {
    uint64_t bits = portalRow[w];
    while (bits) {
      // Visits the set bits only, lowest first; the next line clears the one just taken.
      const int k = w * 64 + std::countr_zero(bits);
      bits &= bits - 1;
      // The last word can reach past the final side, and such a bit has no portal to look up.
      if (k < vis.numSides) SetRowBit(clusterRow, vis.portals[k].leaf);
    }
  }
  // Sides lead into surviving clusters, so the ones merged into them are added here: if 3 went
  // into 7 and bit 7 is set, bit 3 is set too. Root bits do not change in this loop, so the order
  // of c does not matter.
  for (int c = 0; c < vis.portalclusters; c++)
    if (RowBit(clusterRow, RootCluster(c))) SetRowBit(clusterRow, c);
  int count = 0;
  // Bits the caller had set beforehand are counted as well.
  for (int c = 0; c < vis.portalclusters; c++) count += RowBit(clusterRow, c);
  return count;
}

namespace {

// The row of cluster c into the lump, without a message: rows are
// independent, so they are made on the worker threads.
int MakeClusterRow(int c) {
  // A merged cluster's own side list is empty, so its row is made from the root's sides and comes
  // out the same as the root's.
  const int root = RootCluster(c);
  std::vector<uint64_t> portalRow(static_cast<size_t>(vis.portalWords), 0);
  for (int k : vis.leafs[static_cast<size_t>(root)].portals) {
    const VisPortal& p = vis.portals[k];
    if (p.removed) continue;
    for (int w = 0; w < vis.portalWords; w++) portalRow[static_cast<size_t>(w)] |= p.cansee[w];
    // The side itself is added too, so the neighbour it leads into is visible whatever its cansee
    // row holds.
    SetRowBit(portalRow.data(), k);
  }
  std::vector<uint64_t> clusterRow(static_cast<size_t>(vis.leafWords), 0);
  SetRowBit(clusterRow.data(), root);
  // The count already holds the cluster's own bit.
  const int visible = ClusterBitsFromPortalBits(portalRow.data(), clusterRow.data());
  StoreClusterRow(c, clusterRow.data());
  return visible;
}

// Every side a cluster row reads has finished its flow.
void CheckPortalsDone(int c) {
  for (int k : vis.leafs[static_cast<size_t>(RootCluster(c))].portals) {
    const VisPortal& p = vis.portals[k];
    // The acquire load pairs with the release store that publishes a side, so its cansee row can
    // be read in full once the status says done.
    if (!p.removed && p.status.load(std::memory_order_acquire) != STATUS_DONE) Error("Portal not done");
  }
}

}  // namespace

int BuildClusterRow(int c) {
  // MakeClusterRow does not look at the status itself, so the check has to come first.
  CheckPortalsDone(c);
  const int visible = MakeClusterRow(c);
  PrintVerbose("Cluster %4i : %4i visible\n", c, visible);
  return visible;
}

void CheckPortalClusters(const std::string& prtPath, const std::string& bspPath) {
  // Rows for another level's clusters would be read by the game as this one's.
  const int64_t level = LeafClusterCount();
  if (vis.portalclusters != level)
    Error("%s has %i clusters but %s has %lld: the portal file belongs to another compile of the level; compile the "
          "map again",
          prtPath.c_str(), vis.portalclusters, bspPath.c_str(), static_cast<long long>(level));
}

// Merging leaves vis.portalclusters unchanged, so every cluster number of the level gets a row
// here.
void ComputeVisibility() {
  RunPortalFlow();
  Print("Creating leaf vis...\n");
  // All sides are checked on this thread before any worker starts reading their rows.
  for (int c = 0; c < vis.portalclusters; c++) CheckPortalsDone(c);
  std::vector<int> visible(static_cast<size_t>(vis.portalclusters), 0);
  // Each item writes its own bytes of the lump and its own element of visible, which is sized
  // beforehand, so no lock is needed.
  RunWorkItems(vis.portalclusters, false, [&visible](int c) { visible[static_cast<size_t>(c)] = MakeClusterRow(c); });
  vis.totalVisible = 0;
  // Messages and the total wait until the workers are finished, which keeps the verbose lines in
  // cluster order at any thread count.
  for (int c = 0; c < vis.portalclusters; c++) {
    PrintVerbose("Cluster %4i : %4i visible\n", c, visible[static_cast<size_t>(c)]);
    vis.totalVisible += visible[static_cast<size_t>(c)];
  }
  Print("Total visible clusters: %lld\n", static_cast<long long>(vis.totalVisible));
  // The average is an integer division, rounded down: 10 visible over 4 clusters prints 2. A level
  // without clusters prints 0.
  Print("Average clusters visible: %lld\n",
        static_cast<long long>(vis.portalclusters ? vis.totalVisible / vis.portalclusters : 0));
  WriteVisHeader();
}

int VisMain(int argc, char** argv) {
  if (ServeHelp(argc, argv, "---- Vis help ----\n", PrintVisHelp, FEEDBACK_VIS_HELP)) return 0;
  Print("---- Vis ----\n");
  settings.verbose = false;
  // Must come before the parsing, which stores switches in vis; a later reset would put them back
  // to their defaults.
  ResetVis();
  const int fileIndex = ParseVisSwitches(argc, argv);

  const double start = SecondsNow();
  // Follows the parsing so that a -threads value is already in settings.
  SetThreadCount();
  std::string base = vis.inputBase + MakeAbsolutePath(argv[fileIndex]);
  RemoveExtension(base);
  const std::string bspPath = base + ".bsp";
  const std::string prtPath = base + ".prt";
  CheckPathLength(bspPath, "The level file name");
  Print("Reading %s\n", bspPath.c_str());
  ReadBspFile(bspPath);
  Print("Reading %s\n", prtPath.c_str());
  LoadPortals(prtPath);
  // Needs both files loaded, and runs before any row is written at an offset taken from the
  // cluster number.
  CheckPortalClusters(prtPath, bspPath);

  if (vis.merge) {
    // Two coplanar sides leading to clusters 4 and 5 can be joined only after 5 has gone into 4 or
    // the reverse, hence this order.
    MergeClusters();
    MergeCoplanarPortals();
  }
  // Reported after merging, so sides dropped by it are not counted.
  ReportActivePortals();
  Print("--- Vis Data Size: %i ---\n", vis.visDataSize);
  ComputeVisibility();

  // The portal file goes only once the new level is safely in place.
  Print("Writing %s\n", bspPath.c_str());
  SaveBspFile(bspPath);
  if (!vis.saveprt) std::remove(prtPath.c_str());

  PrintProcessDuration("Vis", SecondsNow() - start);
  SaveFeedback(FEEDBACK_VIS_LOG);
  return 0;
}
