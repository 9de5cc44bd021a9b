// Visibility clusters of the final tree and the text portal file the
// visibility and volume lighting runs read.
#pragma once

#include <string>

struct Tree;

// Counts of the last NumberClusters.
struct PortalFileState {
  int visclusters = 0;  // open leaves
  int visportals = 0;   // portals between two open leaves
  int solidfaces = 0;   // portal sides that close an open leaf off
  // The compile's portal file, held until its level is written.
  std::string heldText;
  bool held = false;
};
extern PortalFileState portalFileState;
void ResetPortalFile();

// Numbers the open leaves from 0 in tree order (opaque leaves -1, inner nodes
// -99), sets every leaf's area to -1 and counts the portal file's lines.
void NumberClusters(Tree* tree);
// The text of the portal file of the tree.
std::string PortalFileText(Tree* tree);
// Writes settings.sourcePath + ".prt" through a temporary file beside it.
void WritePortalFile(Tree* tree);
// The compile keeps the text until its level is on disk and writes it then,
// so a run that stops on an error never leaves a portal file that belongs to
// a level it did not write.
void HoldPortalFile(Tree* tree);
void SaveHeldPortalFile();

// One coordinate as the file stores it, with its trailing space: an integer
// when within 0.001 of one, else six decimals; independent of the locale.
void AppendPortalCoordinate(std::string& out, float value);
