/*
 * Checks a brush read from the map, settles its contents and links a finished copy to the current
 * entity; it also turns old-format shift, rotation and scale into texture vectors.
 * CheckBrushPlanes drops unusable sides, ClassifyBrushContents derives the flags, and
 * FinishMapBrush builds the windings and has AddBevelSides complete the sides. FinishMapBrush
 * reads contentFlags, so the contents must be settled before it. The brush handed in is only
 * working storage: its windings are released when FinishMapBrush returns. The current entity, the
 * current primitive and the counters are shared through mapState.
 */
#include "compile/primitives.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/windings.h"
#include "compile/brushes.h"
#include "compile/planes.h"
#include "formats/entities.h"
#include "formats/shaders.h"
#include "base/output.h"
#include "base/settings.h"

MapState mapState;

MapState::MapState() { ResetBounds(mapMins, mapMaxs); }

namespace {

Entity* CurrentEntity() { return &entityTable.entities[mapState.currentEntity]; }

// Closes the gap by moving the later sides down one place, which keeps their order. The last slot
// is then cleared, as it still holds the same winding pointers as the side before it and they
// could be freed twice.
void RemoveSide(Brush* brush, int index) {
  FreeWinding(brush->sides[index].winding);
  FreeWinding(brush->sides[index].visibleHull);
  for (int k = index + 1; k < brush->numsides; k++) brush->sides[k - 1] = brush->sides[k];
  brush->numsides--;
  memset(static_cast<void*>(&brush->sides[brush->numsides]), 0, sizeof(BrushSide));
}

void AppendBevelSide(Brush* brush, int planenum) {
  if (brush->numsides >= MAX_BUILD_SIDES || brush->numsides >= brush->maxSides)
    FeedbackSelect("MAX_BUILD_SIDES", brush->entityNum, brush->brushNum, true);
  BrushSide* side = &brush->sides[brush->numsides++];
  memset(static_cast<void*>(side), 0, sizeof(*side));
  side->planenum = planenum;
  // Side 0 may itself be a bevel that AddBevelSides has swapped to the front, but that one carries
  // the same flags.
  side->contentFlags = brush->sides[0].contentFlags;
  side->bevel = 1;
}

}  // namespace

void ClearScratchWindings(Brush* brush) {
  for (int i = 0; i < brush->numsides; i++) {
    FreeWinding(brush->sides[i].winding);
    // Set to null so that a second call, or a later RemoveSide, does not free the winding again.
    brush->sides[i].winding = nullptr;
    FreeWinding(brush->sides[i].visibleHull);
    brush->sides[i].visibleHull = nullptr;
  }
}

void TextureAxesForPlane(const Plane& plane, Vec3& sAxis, Vec3& tAxis) {
  static const Vec3 kBaseAxis[18] = {
      {0, 0, 1},  {1, 0, 0}, {0, -1, 0},  // floor
      {0, 0, -1}, {1, 0, 0}, {0, -1, 0},  // ceiling
      {1, 0, 0},  {0, 1, 0}, {0, 0, -1},  // west wall
      {-1, 0, 0}, {0, 1, 0}, {0, 0, -1},  // east wall
      {0, 1, 0},  {1, 0, 0}, {0, 0, -1},  // south wall
      {0, -1, 0}, {1, 0, 0}, {0, 0, -1},  // north wall
  };
  float best = 0.0f;
  int bestAxis = 0;
  for (int i = 0; i < 6; i++) {
    float dot = Vec3Dot(plane.normal, kBaseAxis[i * 3]);
    // The comparison is strict, so on a tie the earlier row wins: a slope with normal (0.707, 0,
    // 0.707) is textured as a floor, not as a west wall.
    if (dot > best) {
      best = dot;
      bestAxis = i;
    }
  }
  sAxis = kBaseAxis[bestAxis * 3 + 1];
  tAxis = kBaseAxis[bestAxis * 3 + 2];
}

void TextureVectorsFromParams(const Plane& plane, const float shift[2], float rotation, const float scaleIn[2],
                              float textureVectors[2][4]) {
  Vec3 vecs[2];
  TextureAxesForPlane(plane, vecs[0], vecs[1]);
  float scale[2] = {scaleIn[0], scaleIn[1]};
  // A scale of 0 counts as 1, since the axes are divided by it below.
  if (scale[0] == 0.0f) scale[0] = 1.0f;
  if (scale[1] == 0.0f) scale[1] = 1.0f;

  float sinv, cosv;
  // Right angles get exact values, as sinf and cosf would leave small rounding errors in the
  // vectors.
  if (rotation == 0.0f) {
    sinv = 0.0f;
    cosv = 1.0f;
  } else if (rotation == 90.0f) {
    sinv = 1.0f;
    cosv = 0.0f;
  } else if (rotation == 180.0f) {
    sinv = 0.0f;
    cosv = -1.0f;
  } else if (rotation == 270.0f) {
    sinv = -1.0f;
    cosv = 0.0f;
  } else {
    float angle = rotation / 180.0f * MathPi;
    sinv = sinf(angle);
    cosv = cosf(angle);
  }

  // Finds the component in which each axis is non-zero. This has to happen before the loop, which
  // overwrites the axes. On a floor sv is 0 and tv is 1; a rotation of 90 turns (1,0,0) into
  // (0,1,0) and (0,-1,0) into (1,0,0), and a scale of 0.5 then doubles them.
  int sv = vecs[0][0] != 0.0f ? 0 : (vecs[0][1] != 0.0f ? 1 : 2);
  int tv = vecs[1][0] != 0.0f ? 0 : (vecs[1][1] != 0.0f ? 1 : 2);
  for (int i = 0; i < 2; i++) {
    float ns = cosv * vecs[i][sv] - sinv * vecs[i][tv];
    float nt = sinv * vecs[i][sv] + cosv * vecs[i][tv];
    vecs[i][sv] = ns;
    vecs[i][tv] = nt;
  }
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 3; j++) textureVectors[i][j] = vecs[i][j] / scale[i];
  }
  textureVectors[0][3] = shift[0];
  textureVectors[1][3] = shift[1];
}

// Returns false only for two sides on opposite faces of one plane, which leave no volume between
// them. Degenerate and duplicate sides are removed and the check goes on.
bool CheckBrushPlanes(Brush* brush) {
  int i = 0;
  while (i < brush->numsides) {
    BrushSide* side = &brush->sides[i];
    if (side->planenum == -1) {
      FeedbackSelect("Degenerate plane", brush->entityNum, brush->brushNum, false);
      RemoveSide(brush, i);
      // The index stays, because the next side has moved into this slot.
      continue;
    }
    bool removed = false;
    for (int j = 0; j < i; j++) {
      if (brush->sides[j].planenum == side->planenum) {
        FeedbackSelect("Duplicate plane", brush->entityNum, brush->brushNum, false);
        RemoveSide(brush, i);
        removed = true;
        // Must stop here: after the removal, side points at the following side, which the outer
        // loop has yet to check from the start.
        break;
      }
      // The two facings of a plane have numbers that differ in the lowest bit, such as 6 and 7.
      if (brush->sides[j].planenum == (side->planenum ^ 1)) {
        FeedbackSelect("Mirrored plane", brush->entityNum, brush->brushNum, false);
        return false;
      }
    }
    if (!removed) i++;
  }
  return true;
}

void ClassifyBrushContents(Brush* brush) {
  // Side 0 decides for the whole brush. A side with other flags is only reported, and the loop
  // stops at the first one.
  int contents = brush->numsides > 0 ? brush->sides[0].contentFlags : 0;
  brush->contentShader = brush->numsides > 0 ? brush->sides[0].shaderInfo : nullptr;
  for (int i = 1; i < brush->numsides; i++) {
    const BrushSide& side = brush->sides[i];
    if (side.shaderInfo && side.contentFlags != contents) {
      PrintVerbose("Entity %i, Brush %i: mixed face contents\n", brush->entityNum, brush->brushNum);
      break;
    }
  }
  if ((contents & CONTENTS_DETAIL) && (contents & CONTENTS_STRUCTURAL)) {
    FeedbackSelect("mixed CONTENTS_DETAIL & CONTENTS_STRUCTURAL", brush->entityNum, brush->brushNum, false);
    contents &= ~CONTENTS_DETAIL;
  }
  // Comes before the translucent rule, so a translucent brush that is not structural ends up as
  // detail even with fulldetail.
  if (settings.fulldetail) contents &= ~CONTENTS_DETAIL;
  if ((contents & CONTENTS_TRANSLUCENT) && !(contents & CONTENTS_STRUCTURAL)) contents |= CONTENTS_DETAIL;

  if (contents & CONTENTS_DETAIL) {
    brush->detail = 1;
    mapState.numDetailBrushes++;
  } else {
    brush->detail = 0;
    mapState.numStructuralBrushes++;
  }
  brush->opaque = (contents & CONTENTS_TRANSLUCENT) ? 0 : 1;
  if (contents & CONTENTS_AREAPORTAL) mapState.numAreaportalBrushes++;
  brush->contentFlags = contents;
}

void FinishMapBrush(Brush* brush) {
  Entity* entity = CurrentEntity();
  // The windings live on the scratch brush only until the copy is made.
  struct ScratchGuard {
    Brush* brush;
    ~ScratchGuard() { ClearScratchWindings(brush); }
  } guard{brush};

  // The guard is already in place, so the windings are released on this return and on the later
  // ones too.
  if (!CreateBrushWindings(brush)) return;

  if (brush->contentFlags & (CONTENTS_PLAYERCLIP | CONTENTS_MONSTERCLIP)) {
    brush->detail = 1;
    mapState.numDetailBrushes++;
  }

  if (brush->contentFlags & CONTENTS_ORIGIN) {
    if (mapState.currentEntity == 0) {
      Print("Entity %i, Brush %i: origin brushes not allowed in world\n", brush->entityNum, brush->brushNum);
      return;
    }
    Vec3 centre;
    // An origin brush gives its entity a position and is not linked itself. The key gets whole
    // numbers while entity->origin keeps the fraction: bounds of 0 and 33 give "16" and 16.5.
    for (int i = 0; i < 3; i++) centre[i] = (brush->mins[i] + brush->maxs[i]) * 0.5f;
    std::string value = FormatString("%i %i %i", static_cast<int>(centre[0]), static_cast<int>(centre[1]),
                                     static_cast<int>(centre[2]));
    SetEntityKey(entity, "origin", value.c_str());
    for (int i = 0; i < 3; i++) entity->origin[i] = centre[i];
    return;
  }

  if ((brush->contentFlags & CONTENTS_AREAPORTAL) && mapState.currentEntity != 0) {
    Print("Entity %i, Brush %i: areaportals only allowed in world\n", brush->entityNum, brush->brushNum);
    return;
  }

  AddBevelSides(brush);
  Brush* copy = CopyBrush(brush);
  copy->entityNum = mapState.currentEntity;
  copy->brushNum = mapState.currentPrimitive;
  // The copy is its own source; MarkAreaportal follows sourceBrush from a leaf's brush to note the
  // areas.
  copy->sourceBrush = copy;
  copy->next = entity->brushes;
  entity->brushes = copy;
}

void AddBevelSides(Brush* brush) {
  // Box bevels: the six axial sides first, in the order -X, +X, -Y, +Y, -Z, +Z.
  int order = 0;
  for (int axis = 0; axis < 3; axis++) {
    for (int dir = -1; dir <= 1; dir += 2) {
      int i;
      for (i = 0; i < brush->numsides; i++) {
        if (PlaneAt(brush->sides[i].planenum).normal[axis] == static_cast<float>(dir)) break;
      }
      if (i == brush->numsides) {
        Vec3 normal;
        normal[axis] = static_cast<float>(dir);
        // On the negative side normal and distance both change sign: mins of -64 gives normal -1
        // with dist 64.
        float dist = dir == 1 ? brush->maxs[axis] : -brush->mins[axis];
        // The check comes before the lookup, so a full brush adds no plane.
        if (brush->numsides >= MAX_BUILD_SIDES || brush->numsides >= brush->maxSides)
          FeedbackSelect("MAX_BUILD_SIDES", brush->entityNum, brush->brushNum, true);
        AppendBevelSide(brush, LookupPlane(normal, dist));
        mapState.numBoxBevels++;
      }
      // Whole sides are swapped, so a winding moves along with its side and keeps a single owner.
      if (i != order) {
        BrushSide temp = brush->sides[order];
        brush->sides[order] = brush->sides[i];
        brush->sides[i] = temp;
      }
      order++;
    }
  }
  // Six sides at this point mean a plain axial box, which needs no edge bevels.
  if (brush->numsides == 6) return;

  // Edge bevels for the non-axial edges; sides added here have no winding.
  for (int i = 6; i < brush->numsides; i++) {
    const Winding* w = brush->sides[i].winding;
    if (!w) continue;
    for (int j = 0; j < w->numpoints; j++) {
      int k = (j + 1) % w->numpoints;
      Vec3 vec;
      Vec3Sub(w->p[j], w->p[k], vec);
      if (Vec3Normalise(vec, vec) < 0.5f) continue;
      SnapNormal(vec);
      bool axial = false;
      for (int a = 0; a < 3; a++) {
        if (vec[a] == 1.0f || vec[a] == -1.0f) axial = true;
      }
      if (axial) continue;

      for (int axis = 0; axis < 3; axis++) {
        for (int dir = -1; dir <= 1; dir += 2) {
          Vec3 vec2;
          vec2[axis] = static_cast<float>(dir);
          Vec3 normal;
          Vec3Cross(vec, vec2, normal);
          // An edge that runs nearly along the axis gives a cross product close to zero and so no
          // usable normal.
          if (Vec3Normalise(normal, normal) < 0.5f) continue;
          float dist = Vec3Dot(w->p[j], normal);

          bool rejected = false;
          // A candidate is kept only if no side has its plane yet and no winding point lies more
          // than 0.1 in front of it. It then touches the brush along this edge without cutting
          // into it.
          for (int s = 0; s < brush->numsides && !rejected; s++) {
            if (PlaneMatches(PlaneAt(brush->sides[s].planenum), normal, dist)) rejected = true;
          }
          for (int s = 0; s < brush->numsides && !rejected; s++) {
            const Winding* other = brush->sides[s].winding;
            if (!other) continue;
            for (int m = 0; m < other->numpoints; m++) {
              if (Vec3Dot(other->p[m], normal) - dist > 0.1f) {
                rejected = true;
                break;
              }
            }
          }
          if (rejected) continue;

          if (brush->numsides >= MAX_BUILD_SIDES || brush->numsides >= brush->maxSides)
            FeedbackSelect("MAX_BUILD_SIDES", brush->entityNum, brush->brushNum, true);
          AppendBevelSide(brush, LookupPlane(normal, dist));
          mapState.numEdgeBevels++;
        }
      }
    }
  }
}

