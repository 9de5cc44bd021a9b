// Reading portal files: the sides and faces made from each line, and every
// way a broken file is refused before it can do harm.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/prtfile.h"
#include "vis/visportals.h"
#include "vis/vis_fixture.h"
#include "vis/visdata.h"

namespace {

void Load(const std::string& text) {
  ResetVis();
  LoadPortalText(text.data(), text.size());
}

// A text that loads gives "(accepted)" and leaves its tables in vis for the caller to look at;
// exceptions other than FatalError pass through and fail the test.
std::string LoadError(const std::string& text) {
  try {
    Load(text);
  } catch (const FatalError& error) {
    return error.what();
  }
  return "(accepted)";
}

// A square portal line of clusters a and b on the plane x = 0.
std::string Square(int a, int b, int hint = 0) {
  return "4 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(hint) +
         " (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n";
}

// A regular polygon of n points on the plane x = 0, as a portal line of clusters 0 and 1.
std::string Polygon(int n) {
  std::string line = std::to_string(n) + " 0 1 0 ";
  for (int i = 0; i < n; i++) {
    // The minus sign runs the points round the same way as Square does, so the sides face as they
    // do there.
    const double angle = -2.0 * 3.14159265358979 * i / n;
    char point[96];
    std::snprintf(point, sizeof(point), "(0 %f %f ) ", 100.0 * std::cos(angle), 100.0 * std::sin(angle));
    line += point;
  }
  return line + "\n";
}

// Comparing bits tells -0 from 0 and lets a NaN equal itself, which == on floats does not.
uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// Empty when the reader and the reference agree on text, else what differs.
std::string CoordinateMismatch(const std::string& text) {
  const char* end = text.data() + text.size();
  const char* got = text.data();
  const char* want = text.data();
  float gotValue = 0.5f, wantValue = 0.5f;
  // Both readers start at the same byte with the same value in place. The status must agree first;
  // the stopping place and the value's bits count only after a successful read, so what a failed
  // one leaves behind is not compared.
  const PortalNumberStatus gotStatus = ReadPortalCoordinate(got, end, gotValue);
  const PortalNumberStatus wantStatus = ReadPortalCoordinatePlain(want, end, wantValue);
  if (gotStatus != wantStatus) return "status " + std::to_string(gotStatus) + " not " + std::to_string(wantStatus);
  if (wantStatus != PORTAL_NUMBER_OK) return "";
  if (got != want) return "read " + std::to_string(got - text.data()) + " not " + std::to_string(want - text.data());
  if (Bits(gotValue) != Bits(wantValue)) return "bits " + std::to_string(Bits(gotValue)) + " not " + std::to_string(Bits(wantValue));
  return "";
}

class PortalFileTest : public ::testing::Test {
 protected:
  // The settings are not reset here, so a test that changes settings.threads has to put it back
  // itself.
  void TearDown() override {
    ResetVis();
    ResetOutput();
  }
};

TEST_F(PortalFileTest, EachPortalLineMakesTwoSidesFacingTheirClusters) {
  Load(visfixture::LShapedLevel());
  EXPECT_EQ(vis.portalclusters, 4);
  EXPECT_EQ(vis.numportals, 3);
  EXPECT_EQ(vis.numSides, 6);
  EXPECT_EQ(vis.leafBytes, 8);
  EXPECT_EQ(vis.portalBytes, 8);
  // One bit a cluster, rounded up to whole 8-byte words: 4 rows of 8 bytes after the 8-byte header
  // make 40.
  EXPECT_EQ(vis.visDataSize, 4 * 8 + 8);

  // Line 0 lists leg 1 (on the polygon's normal side) first: side 0 lies in
  // the leg and leads into room A, its plane facing A.
  const VisPortal& out = vis.portals[0];
  const VisPortal& in = vis.portals[1];
  EXPECT_EQ(out.leaf, 0);
  EXPECT_EQ(in.leaf, 1);
  EXPECT_EQ(out.plane.normal[0], -1.0f);
  EXPECT_EQ(out.plane.dist, -256.0f);
  EXPECT_EQ(in.plane.normal[0], 1.0f);
  EXPECT_EQ(in.plane.dist, 256.0f);
  ASSERT_EQ(in.winding.size(), 4u);
  // The opposite side runs the same points backwards: its point 0 is the other's point 3.
  for (int i = 0; i < 4; i++) EXPECT_EQ(in.winding[static_cast<size_t>(i)][1], out.winding[static_cast<size_t>(3 - i)][1]);
  EXPECT_EQ(out.origin[0], 256.0f);
  EXPECT_EQ(out.origin[1], 128.0f);
  EXPECT_EQ(out.origin[2], 64.0f);
  // The origin is the middle of the doorway and the radius reaches its corners, half of 64 one way
  // and half of 128 the other: about 71.55.
  EXPECT_NEAR(out.radius, std::sqrt(32.0f * 32.0f + 64.0f * 64.0f), 1e-3);

  // A side is listed under the cluster it lies in, while its leaf names the one it leads into:
  // side 1 stands under cluster 0 and has leaf 1.
  EXPECT_EQ(vis.leafs[0].portals, std::vector<int>({1}));
  EXPECT_EQ(vis.leafs[1].portals, std::vector<int>({0, 3}));
  EXPECT_EQ(vis.leafs[2].portals, std::vector<int>({2, 5}));
  EXPECT_EQ(vis.leafs[3].portals, std::vector<int>({4}));
  for (const VisLeaf& leaf : vis.leafs) EXPECT_EQ(leaf.merged, -1);

  // Faces point out of their cluster: every corner of room A is on or behind them.
  ASSERT_GT(vis.leafs[0].faces.size(), 0u);
  for (int f : vis.leafs[0].faces) {
    const VisPortal& face = vis.faces[f];
    EXPECT_EQ(face.leaf, -1);
    for (int corner = 0; corner < 8; corner++) {
      // The three bits of corner pick the far end of each axis: 5 is binary 101, the point (256,
      // 0, 128).
      const Vec3 p(corner & 1 ? 256.0f : 0.0f, corner & 2 ? 256.0f : 0.0f, corner & 4 ? 128.0f : 0.0f);
      EXPECT_LE(PlaneDistance(p, face.plane), 0.01f);
    }
  }
  // The lump's header is written at once.
  int32_t header[2];
  std::memcpy(header, bsp.visData, sizeof(header));
  EXPECT_EQ(header[0], 4);
  EXPECT_EQ(header[1], 8);
}

TEST_F(PortalFileTest, ToleratesAnyWhitespaceBetweenFields) {
  // Header fields share lines, the hint touches the bracket, a blank line splits the polygon and
  // no newline ends the text; the last point must still be read.
  Load("PRT1 2\r\n1 0\n4 1 0 1(0 0 0)(0 0 64)\n\n(0 64 64)\t(0 64 0)");
  EXPECT_EQ(vis.numSides, 2);
  EXPECT_EQ(vis.portals[0].hint, 1);
  EXPECT_EQ(vis.portals[0].winding[3][1], 64.0f);
}

// Everything the loader made of a portal file, to compare two readings.
std::string Tables() {
  // Floats go in as their bits, so two readings match only when they agree exactly; in six-decimal
  // text a difference in the last place could be rounded away.
  std::string out = std::to_string(vis.portalclusters) + " " + std::to_string(vis.numSides) + " " +
                    std::to_string(vis.numfaces) + "\n";
  auto record = [&out](const VisPortal& p) {
    out += std::to_string(p.hint) + " " + std::to_string(p.leaf) + " " + std::to_string(Bits(p.radius));
    for (int axis = 0; axis < 3; axis++)
      out += " " + std::to_string(Bits(p.plane.normal[axis])) + " " + std::to_string(Bits(p.origin[axis]));
    out += " " + std::to_string(Bits(p.plane.dist)) + " :";
    for (const Vec3& point : p.winding)
      for (int axis = 0; axis < 3; axis++) out += " " + std::to_string(Bits(point[axis]));
    out += "\n";
  };
  for (int k = 0; k < vis.numSides; k++) record(vis.portals[k]);
  for (int f = 0; f < vis.numfaces; f++) record(vis.faces[f]);
  for (const VisLeaf& leaf : vis.leafs) {
    for (int k : leaf.portals) out += " " + std::to_string(k);
    out += " |";
    for (int f : leaf.faces) out += " " + std::to_string(f);
    out += "\n";
  }
  return out;
}

TEST_F(PortalFileTest, LinesReadOnTheThreadsMakeTheTablesOfTheReadingInOrder) {
  // One record a line is read on the threads; any other layout falls back
  // on the reading in order, and both must give the same tables.
  std::string level = visfixture::LShapedLevel();
  // Each find steps past one of the four header lines (magic, clusters, portals, faces), which
  // leaves the offset of the first record.
  const size_t body = level.find('\n', level.find('\n', level.find('\n', level.find('\n') + 1) + 1) + 1) + 1;
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text; otherwise a newline replaced by a carriage
    // return and newline would be found again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  std::string joined = level;
  joined.replace(level.find('\n', body), 1, " ");  // two records on one line
  std::string split = level;
  split.replace(level.find(") (", body), 3, ")\n(");  // one record over two lines
  std::string headed = level;
  headed.replace(body - 1, 1, " ");  // the first record on the header's line
  // Two records on one line and one more line after the last, which the
  // reading in order never reaches, of portals and of faces.
  std::string square01 = Square(0, 1);
  // The header counts 2 portals and two lines follow, so counting lines alone would find nothing
  // odd: the first holds both records, and the second must not be taken for portal 1.
  square01.back() = ' ';
  const std::string portalsJoined = "PRT1\n3\n2\n0\n" + square01 + Square(1, 2) + Square(0, 2);
  // The search starts before the final newline and so finds the one in front of the last face. As
  // a space it joins the last two faces, and the added face brings the number of lines back to the
  // count.
  const size_t lastFace = level.rfind('\n', level.size() - 2);
  std::string facesJoined = level + "4 3 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n";
  facesJoined[lastFace] = ' ';
  const std::string layouts[] = {
      level,
      replaced(level, "\n", "\r\n"),
      replaced(level, "\n", "\n\n \t\n"),
      replaced(level, " ", "\t "),
      joined,
      portalsJoined,
      facesJoined,
      split,
      headed,
      level + "trailing words the reader never reaches\n",
      level.substr(0, level.size() - 1),
  };
  const int threadsBefore = settings.threads;
  for (const std::string& text : layouts) {
    ResetVis();
    // Load cannot be used here: it resets vis just before reading, and the switch has to be set in
    // between.
    vis.linesInOrder = true;
    LoadPortalText(text.data(), text.size());
    const std::string inOrder = Tables();
    for (int threads : {1, 4}) {
      settings.threads = threads;
      Load(text);
      EXPECT_EQ(Tables(), inOrder) << threads << " threads:\n" << text;
    }
  }
  settings.threads = threadsBefore;
}

// The whole message is compared, so each header must fail at the intended check. A count too big
// for an int is a failed read, not a wrapped number. In the last case 16384 portals pass the range
// test, and the counts then fail against the text's 24 bytes (5 + 2 + 6 + 11).
TEST_F(PortalFileTest, RefusesBadHeaders) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Load Portals: failed to read header"},
      {"PRT1\n2\n1\n", "Load Portals: failed to read header"},
      {"PRT1\n2\n99999999999\n0\n", "Load Portals: failed to read header"},
      {"PRT2\n1\n0\n0\n", "Load Portals: not a portal file"},
      {"PRT1\n-1\n0\n0\n", "Load Portals: -1 portalclusters is not a count"},
      {"PRT1\n4096\n0\n0\n", "MAX_MAP_VISIBILITY exceeded"},
      {"PRT1\n2147483647\n0\n0\n", "MAX_MAP_VISIBILITY exceeded"},
      {"PRT1\n2\n16385\n0\n", "Load Portals: 16385 numportals is outside 0 to 16384"},
      {"PRT1\n2\n-1\n0\n", "Load Portals: -1 numportals is outside 0 to 16384"},
      {"PRT1\n2\n0\n-5\n", "Load Portals: -5 numfaces is not a count"},
      {"PRT1\n2\n16384\n2147483647\n",
       "Load Portals: the header counts 16384 portals and 2147483647 faces, more than the file's 24 bytes can hold"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.text), c.message) << c.text;
}

// 4095 bits fill 64 words of 8 bytes, so a row takes 512, and 4095 * 512 + 8 = 2096648. One
// cluster more needs 2097160 bytes, which the header test above expects to be refused.
TEST_F(PortalFileTest, TheLargestClusterCountFitsTheLump) {
  Load("PRT1\n4095\n0\n0\n");
  EXPECT_EQ(vis.leafBytes, 512);
  EXPECT_EQ(vis.visDataSize, 2096648);
}

TEST_F(PortalFileTest, RefusesBadLinesNamingThem) {
  // Portal 0 is good in every text built on this, so the message has to name portal 1, counted
  // from 0.
  const std::string head2 = "PRT1\n2\n2\n0\n" + Square(0, 1);
  struct Case {
    std::string text;
    const char* message;
  };
  // A point count is judged before the points are read: "65 1" with a single point behind it is
  // reported as too many points, not as a broken face. A number too large for a double, such as
  // 1e999, counts as beyond the limit, while a written inf or nan is not finite. Clusters count
  // from 0, so of 2 clusters number 2 is already outside.
  const Case cases[] = {
      {"PRT1\n2\n2\n0\n" + Square(0, 1) + Polygon(65), "Load Portals: portal 1 has too many points"},
      {head2 + "2 0 1 0 (0 0 0 ) (0 0 64 )\n", "Load Portals: portal 1 has 2 points, fewer than 3"},
      {head2 + "-3 0 1 0\n", "Load Portals: portal 1 has -3 points, fewer than 3"},
      {head2 + Square(0, 2), "Load Portals: reading portal 1"},
      {head2 + Square(-1, 0), "Load Portals: reading portal 1"},
      {head2 + Square(1, 1), "Load Portals: portal 1 leads from cluster 1 into itself"},
      {head2 + "4 0 1 x", "Load Portals: reading hint state of portal 1"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 nan 64 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 1 has a coordinate that is not a finite number"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 inf ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 1 has a coordinate that is not a finite number"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 1e300 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 1 has a coordinate beyond +-1048576"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 1e999 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: portal 1 has a coordinate beyond +-1048576"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 64 ) (0 64 64 )", "Load Portals: reading portal 1"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 \n", "Load Portals: reading portal 1"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 64 ) 0 64 64 ) (0 64 0 )\n", "Load Portals: reading portal 1"},
      {head2 + "4 0 1 0 (0 0 0 ) (0 0 0 ) (0 0 0 ) (0 0 0 )\n", "Load Portals: portal 1 has no area"},
      {head2 + "4 0 99999999999 0", "Load Portals: reading portal 1"},
      {"PRT1\n2\n1\n1\n" + Square(0, 1) + "4 2 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n",
       "Load Portals: face 0 lies in cluster 2, outside the 2 clusters"},
      {"PRT1\n2\n1\n2\n" + Square(0, 1) + "4 1 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n4 1 (0 0 0 )",
       "Load Portals: reading face 1"},
      {"PRT1\n2\n1\n1\n" + Square(0, 1) + "65 1 (0 0 0 )", "Load Portals: face 0 has too many points"},
      {"PRT1\n2\n1\n1\n" + Square(0, 1) + "1 1 (0 0 0 )", "Load Portals: face 0 has 1 points, fewer than 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.text), c.message) << c.text;
}

TEST_F(PortalFileTest, RefusesTheHundredAndTwentyNinthSideOfACluster) {
  std::string many;
  // Cluster 0 is on every line while the other end alternates between 1 and 2, which would get 65
  // and 64 sides. So only cluster 0 passes 128, at the line with index 128.
  for (int i = 0; i < 129; i++) many += Square(0, 1 + i % 2);
  EXPECT_EQ(LoadError("PRT1\n3\n129\n0\n" + many), "Leaf with too many portals: cluster 0 at portal 128");

  std::string faces;
  for (int i = 0; i < 129; i++) faces += "4 1 (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n";
  EXPECT_EQ(LoadError("PRT1\n2\n0\n129\n" + faces), "Leaf with too many faces: cluster 1 at face 128");
}

TEST_F(PortalFileTest, ASixtyFourPointPortalIsLegal) {
  Load("PRT1\n2\n1\n0\n" + Polygon(64));
  ASSERT_EQ(vis.portals[0].winding.size(), 64u);
  ASSERT_EQ(vis.portals[1].winding.size(), 64u);
  EXPECT_EQ(vis.portals[1].winding[0][1], vis.portals[0].winding[63][1]);
  EXPECT_NEAR(vis.portals[1].plane.normal[0], 1.0f, 1e-6);
  EXPECT_NEAR(vis.portals[0].radius, 100.0f, 1e-3);
}

// In the first line the first three points span no area; in the third a point is doubled. In the
// second, point 1 is pushed 0.00001 into the polygon, so the turn there goes the other way and a
// plane taken from these three points would face -x.
TEST_F(PortalFileTest, NearlyCollinearFirstPointsTakeTheBestTriple) {
  // Points 0, 1 and 2 run along one edge; the plane must still be x = 0
  // facing +x, as the rest of the polygon says, and never NaN.
  const char* const lines[] = {
      "5 0 1 0 (0 0 0 ) (0 0 32 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n",
      "5 0 1 0 (0 0 0 ) (0 0.00001 32 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n",
      "5 0 1 0 (0 0 0 ) (0 0 0 ) (0 0 64 ) (0 64 64 ) (0 64 0 )\n",
  };
  for (const char* line : lines) {
    Load(std::string("PRT1\n2\n1\n0\n") + line);
    const PlaneEquation& plane = vis.portals[1].plane;
    EXPECT_NEAR(plane.normal[0], 1.0f, 1e-6) << line;
    EXPECT_NEAR(plane.normal[1], 0.0f, 1e-6) << line;
    EXPECT_NEAR(plane.dist, 0.0f, 1e-6) << line;
  }
}

TEST_F(PortalFileTest, CoordinatesReadAsFromCharsReadsThem) {
  // 16777217 lies halfway between two floats and 9007199254740993 between two doubles, so both
  // readers must break ties alike. Signs, bare points, exponents without digits and hex prefixes
  // test where a number stops or fails.
  const std::string forms[] = {
      "0", "-0", "+0", "-0.000000", "12624", "-12624", "+12624", "12624.500000", "-0.000001", "0.1", "0.3",
      "1048576", "-1048576", "1048576.000000", "1048576.000001", "1048577", "-1048576.5", "9007199254740992",
      "9007199254740993", "0.9007199254740993", "123456789012345678901234567890", "1.0000000000000000000001",
      "1.00000000000000000000001", "0.0000000000000000000001", "0.00000000000000000000001",
      "16777217", "16777217.000000", "0.33333334326744080", "3.4028235e38", "-3.4028235e38", "3.4028236e38",
      "1.17549435e-38", "1.4e-45", "1e-46", "1e-400", "1e999", "-1e999", "1e300", "1e6", "1E6", "1e+6",
      "1.5e-3", "1e", "1e+", "1e-", "1E", "5.", "-5.", ".5", "-.5", "+.5", ".", "-", "+", "+-1", "-+1",
      "--1", "++1", "1.2.3", "1..2", "0x10", "0X1p3", "00012", "-00012.0100", "nan", "-nan", "+nan", "NaN",
      "nan(123)", "inf", "-inf", "+inf", "INF", "infinity", "Infinity", "x", "", " 1", ")", "1)", "2(",
      "1,5", "12624\n", "7\t", std::string(400, '9'), "0." + std::string(400, '0') + "1",
      std::string(300, '0') + "1", "1" + std::string(30, '0') + "e-30", "-" + std::string(17, '1'),
  };
  for (const std::string& form : forms) EXPECT_EQ(CoordinateMismatch(form), "") << form;
  // Each form also as the last bytes of the file, where nothing follows it.
  for (const std::string& form : forms) {
    // Cutting a form in half often ends it inside a number: "1e+6" becomes "1e", and
    // "12624.500000" becomes "12624." with nothing after the point. A form of one character gives
    // the empty text.
    const std::string tail = form.substr(0, form.size() / 2);
    EXPECT_EQ(CoordinateMismatch(tail), "") << tail;
  }
}

TEST_F(PortalFileTest, RandomCoordinateTextReadsAsFromCharsReadsIt) {
  // Words from the characters numbers are made of, heavy on digits, so most
  // of them run through the fast path and its edges.
  const char alphabet[] = "0123456789012345678901234567890123456789.+-eEnaifx) ";
  std::mt19937 random(20261221u);
  for (int i = 0; i < 200000; i++) {
    std::string word;
    const int length = static_cast<int>(random() % 28);
    // sizeof counts the closing zero byte, which must not be drawn; 40 of the 52 characters left
    // are digits.
    for (int k = 0; k < length; k++) word += alphabet[random() % (sizeof(alphabet) - 1)];
    const std::string mismatch = CoordinateMismatch(word);
    ASSERT_EQ(mismatch, "") << word;
  }
}

TEST_F(PortalFileTest, WriterStyleCoordinatesKeepTheirBits) {
  // The writer prints whole coordinates as integers and others with six
  // decimals; every such text must round as from_chars rounds it.
  std::mt19937 random(4096u);
  for (int i = 0; i < 100000; i++) {
    // The quotient lies in [0, 1), so v runs from -1048576 up to just below 1048576, within the
    // loader's limit: a draw of 0 gives -1048576, a draw of 2147483648 gives 0.
    const double v = (static_cast<double>(random()) / 4294967296.0 - 0.5) * 2.0 * 1048576.0;
    char text[64];
    // to_chars writes no closing zero, so the text ends at printed.ptr. This format gives decimals
    // even to whole values; bare integers are among the forms tested above.
    const std::to_chars_result printed = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 6);
    ASSERT_EQ(CoordinateMismatch(std::string(text, printed.ptr)), "") << std::string(text, printed.ptr);
  }
}

TEST_F(PortalFileTest, TrickyCoordinatesInALineLoadOrFailAsBefore) {
  struct Case {
    const char* coordinate;
    float value;            // of point 1's x when the line loads
    const char* message;    // or the error
  };
  // 1048575.99999999 is inside the limit and rounds to 1048576 as a float, while 1048576.000001
  // would round to the same float and is refused: the limit applies to the number before it is
  // narrowed.
  const Case cases[] = {
      {"+12", 12.0f, nullptr},
      {"1e3", 1000.0f, nullptr},
      {"5.", 5.0f, nullptr},
      {"-.25", -0.25f, nullptr},
      {"0.1", 0.1f, nullptr},
      {"1048575.99999999", 1048576.0f, nullptr},
      {"1e-46", 0.0f, nullptr},
      {"00000000000000000000000000000000000000001.5", 1.5f, nullptr},
      {"+-1", 0.0f, "Load Portals: reading portal 0"},
      {"1e", 0.0f, "Load Portals: reading portal 0"},
      {"1.2.3", 0.0f, "Load Portals: reading portal 0"},
      {"0x10", 0.0f, "Load Portals: reading portal 0"},
      {"nan", 0.0f, "Load Portals: portal 0 has a coordinate that is not a finite number"},
      {"-inf", 0.0f, "Load Portals: portal 0 has a coordinate that is not a finite number"},
      {"1048576.000001", 0.0f, "Load Portals: portal 0 has a coordinate beyond +-1048576"},
      {"3.4028236e38", 0.0f, "Load Portals: portal 0 has a coordinate beyond +-1048576"},
  };
  for (const Case& c : cases) {
    // The coordinate becomes x of the second point, which need not lie on the plane of the other
    // three for the line to load.
    const std::string text = std::string("PRT1\n2\n1\n0\n4 0 1 0 (0 0 0 ) (") + c.coordinate +
                             " 0 64 ) (0 64 64 ) (0 64 0 )\n";
    if (c.message) {
      EXPECT_EQ(LoadError(text), c.message) << c.coordinate;
      continue;
    }
    ASSERT_EQ(LoadError(text), "(accepted)") << c.coordinate;
    // The load inside LoadError left its tables in vis. Side 0 keeps the file's order, so
    // winding[1] is the point with the tested coordinate.
    EXPECT_EQ(Bits(vis.portals[0].winding[1][0]), Bits(c.value)) << c.coordinate;
  }
}

}  // namespace
