// Shadow rays per second of TraceLine on compiled levels, beside Embree
// tracing the same segments against the same facets, at 1 and N threads.
//
//   bench_trace [--threads N] [--seconds S] [--rays N] [--rounds N] [--nosurf] [--game DIR] LEVEL.bsp ...
//
// The one-thread figures of the tracer and of Embree are taken on one thread
// in --rounds alternating rounds (2 S in all), each round pinned to one core
// for both, the rounds spread over the cores; the N-thread ones in as many
// rounds, S in all for each. Every figure is the median of its rounds.
// --game names the game directory (the folder holding scripts/ and
// textures/) for the levels after it; --nosurf times the tree walk alone. Two
// ray sets per level: "samples" run from one unit in front of a random facet
// of the world to a random open point at most 512 units away (as a lightmap
// texel to a light), "pairs" join two random open points anywhere in the
// level. bench/trace_levels.py makes the levels.
#include <embree3/rtcore.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "formats/bspfile.h"
#include "formats/shaders.h"
#include "formats/vfs.h"
#include "light/lightsettings.h"
#include "light/trace.h"

namespace {

struct Segment {
  Vec3 start, end;
};

struct Options {
  int threads = 15;
  double seconds = 1.5;
  int rays = 1 << 20;
  int rounds = 5;
};

struct NoWork {};
volatile int volatileSink = 0;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rays per second of trace(segment, work-area) over the set, repeated until
// the time is up, the segments handed out in chunks to the threads.
template <typename Work, typename Trace>
double RaysPerSecond(const std::vector<Segment>& segments, int threads, double seconds, Trace trace) {
  constexpr int chunk = 256;
  std::atomic<long long> next{0};
  std::atomic<long long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> blockedSink{0};
  const double begin = Now();
  auto worker = [&] {
    Work work;
    long long count = 0;
    int blocked = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const long long first = next.fetch_add(chunk, std::memory_order_relaxed);
      for (long long i = first; i < first + chunk; i++) blocked += trace(segments[i % segments.size()], work);
      count += chunk;
      if (Now() - begin >= seconds) stop = true;
    }
    done += count;
    blockedSink += blocked;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  return static_cast<double>(done.load()) / (Now() - begin);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The one-thread rates of two traces of the same set, taken on one thread in
// alternating rounds, each round pinned to one core for both, so that neither
// gains from a faster core or a quieter moment: this machine's cores differ
// in speed, and a figure taken alone moves with whichever core it ran on. The
// rounds go round the cores the process may use, and take turns at which
// trace goes first. Each rate is the median of its rounds; ratio is the
// median of the rounds' ratios, and low and high their range.
struct PairedRates {
  double first = 0, second = 0, ratio = 0, low = 0, high = 0;
};

template <typename Work, typename TraceA, typename TraceB>
PairedRates PairedOneThread(const std::vector<Segment>& segments, double seconds, int rounds, TraceA traceA,
                            TraceB traceB) {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  std::vector<double> a, b, ratios;
  std::thread thread([&] {
    Work work;
    NoWork none;
    auto rate = [&](auto& trace, auto& area) {
      long long count = 0;
      int blocked = 0;
      const double begin = Now();
      double elapsed = 0;
      size_t i = 0;
      do {
        for (int k = 0; k < 256; k++, i = i + 1 == segments.size() ? 0 : i + 1) blocked += trace(segments[i], area);
        count += 256;
        elapsed = Now() - begin;
      } while (elapsed < seconds / rounds);
      volatileSink = blocked;
      return static_cast<double>(count) / elapsed;
    };
    const int first = sched_getcpu();
    size_t at = 0;
    while (at < cpus.size() && cpus[at] != first) at++;
    const size_t stride = std::max<size_t>(1, cpus.size() / static_cast<size_t>(rounds));
    for (int round = 0; round < rounds; round++) {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[(at + static_cast<size_t>(round) * stride) % cpus.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
      }
      if (round % 2 == 0) {
        a.push_back(rate(traceA, work));
        b.push_back(rate(traceB, none));
      } else {
        b.push_back(rate(traceB, none));
        a.push_back(rate(traceA, work));
      }
      ratios.push_back(a.back() / b.back());
    }
  });
  thread.join();
  PairedRates rates;
  rates.first = Median(a);
  rates.second = Median(b);
  rates.ratio = Median(ratios);
  rates.low = *std::min_element(ratios.begin(), ratios.end());
  rates.high = *std::max_element(ratios.begin(), ratios.end());
  return rates;
}

struct EmbreeScene {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  ~EmbreeScene() {
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
  }
};

// The surfaces a trace can meet: those the leaves of the world's tree list
// (a brush model's surfaces are in its own leaves only).
std::vector<char> TracedSurfaces() {
  std::vector<char> listed(bsp.numDrawSurfaces, 0);
  std::vector<int> stack = {bsp.numNodes > 0 ? 0 : -1};
  while (!stack.empty()) {
    const int child = stack.back();
    stack.pop_back();
    if (child >= 0) {
      stack.push_back(bsp.nodes[child].child[0]);
      stack.push_back(bsp.nodes[child].child[1]);
      continue;
    }
    const BspLeaf& leaf = bsp.leafs[-(child + 1)];
    for (int i = 0; i < leaf.leafSurfaceCount; i++) listed[bsp.leafSurfaces[leaf.leafSurfaceStart + i]] = 1;
  }
  return listed;
}

// Every kept facet of every shadowing surface that a trace can meet,
// triangles and quads apart.
void BuildEmbree(EmbreeScene& embree) {
  embree.device = rtcNewDevice(nullptr);
  if (!embree.device) Error("Embree: no device");
  embree.scene = rtcNewScene(embree.device);
  rtcSetSceneBuildQuality(embree.scene, RTC_BUILD_QUALITY_HIGH);
  std::vector<const TraceFacet*> triangles, quads;
  const std::vector<char> listed = TracedSurfaces();
  for (int s = 0; s < bsp.numDrawSurfaces; s++) {
    const SurfaceTest* test = SurfaceTestFor(s);
    if (!test || !listed[s]) continue;
    for (const TraceFacet& facet : test->facets) (facet.boundaryCount == 3 ? triangles : quads).push_back(&facet);
  }
  auto add = [&](const std::vector<const TraceFacet*>& facets, int corners) {
    if (facets.empty()) return;
    RTCGeometry geometry =
        rtcNewGeometry(embree.device, corners == 3 ? RTC_GEOMETRY_TYPE_TRIANGLE : RTC_GEOMETRY_TYPE_QUAD);
    float* points = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                3 * sizeof(float), facets.size() * corners));
    unsigned* indexes = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, corners == 3 ? RTC_FORMAT_UINT3 : RTC_FORMAT_UINT4,
        corners * sizeof(unsigned), facets.size()));
    for (size_t f = 0; f < facets.size(); f++)
      for (int k = 0; k < corners; k++) {
        for (int c = 0; c < 3; c++) points[3 * (f * corners + k) + c] = facets[f]->points[k][c];
        indexes[f * corners + k] = static_cast<unsigned>(f * corners + k);
      }
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(embree.scene, geometry);
    rtcReleaseGeometry(geometry);
  };
  add(triangles, 3);
  add(quads, 4);
  rtcCommitScene(embree.scene);
  std::printf("  embree scene: %zu triangles, %zu quads\n", triangles.size(), quads.size());
}

int EmbreeOccluded(RTCScene scene, const Segment& s) {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRay ray;
  ray.org_x = s.start[0];
  ray.org_y = s.start[1];
  ray.org_z = s.start[2];
  ray.dir_x = s.end[0] - s.start[0];
  ray.dir_y = s.end[1] - s.start[1];
  ray.dir_z = s.end[2] - s.start[2];
  ray.tnear = 0.0f;
  ray.tfar = 1.0f;
  ray.time = 0.0f;
  ray.mask = 0xffffffffu;
  ray.id = 0;
  ray.flags = 0;
  rtcOccluded1(scene, &context, &ray);
  return ray.tfar < 0.0f ? 1 : 0;
}

std::vector<Segment> MakeSegments(int count, bool fromSamples, unsigned seed) {
  std::mt19937 random(seed);
  const BspModel& world = bsp.models[0];
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  auto openPoint = [&]() {
    for (int tries = 0; tries < 1000000; tries++) {
      Vec3 p(uniform(world.boundsMin[0], world.boundsMax[0]), uniform(world.boundsMin[1], world.boundsMax[1]),
             uniform(world.boundsMin[2], world.boundsMax[2]));
      if (!PointInSolid(p)) return p;
    }
    Error("bench_trace: no open point found in the level's box");
  };
  std::vector<const TraceFacet*> facets;
  const std::vector<char> listed = TracedSurfaces();
  for (int s = 0; s < bsp.numDrawSurfaces; s++)
    if (const SurfaceTest* test = SurfaceTestFor(s); test && listed[s])
      for (const TraceFacet& facet : test->facets) facets.push_back(&facet);
  std::vector<Segment> segments;
  segments.reserve(count);
  for (long long attempts = 0; static_cast<int>(segments.size()) < count; attempts++) {
    if (attempts > 100LL * count) Error("bench_trace: too few sample points lie in open space");
    if (!fromSamples || facets.empty()) {
      segments.push_back({openPoint(), openPoint()});
      continue;
    }
    const TraceFacet& facet = *facets[std::uniform_int_distribution<size_t>(0, facets.size() - 1)(random)];
    // A point inside the facet, lifted one unit off its front.
    float w[3] = {uniform(0, 1), uniform(0, 1), 0};
    if (w[0] + w[1] > 1) {
      w[0] = 1 - w[0];
      w[1] = 1 - w[1];
    }
    w[2] = 1 - w[0] - w[1];
    Vec3 start;
    for (int c = 0; c < 3; c++)
      start[c] = w[0] * facet.points[0][c] + w[1] * facet.points[1][c] + w[2] * facet.points[2][c] +
                 1.0f * facet.plane.normal[c];
    if (PointInSolid(start)) continue;
    Vec3 end;
    int tries = 0;
    do {
      end = Vec3(start[0] + uniform(-512, 512), start[1] + uniform(-512, 512), start[2] + uniform(-512, 512));
    } while (PointInSolid(end) && ++tries < 50);
    if (tries >= 50) continue;
    segments.push_back({start, end});
  }
  return segments;
}

void BenchLevel(const std::string& path, const std::string& game, const Options& options) {
  ResetTrace();
  ResetShaders();
  ResetVfs();
  ResetBspFile();
  if (!game.empty()) MountDirectory(game);
  ReadShaderScripts();
  ReadBspFile(path);
  const double initStart = Now();
  InitTrace();
  const double initSeconds = Now() - initStart;
  int facetCount = 0;
  for (int s = 0; s < bsp.numDrawSurfaces; s++)
    if (const SurfaceTest* test = SurfaceTestFor(s)) facetCount += static_cast<int>(test->facets.size());
  std::printf("%s: %d nodes, %d leafs, %d draw surfaces, %d facets, InitTrace %.3f s\n", path.c_str(), bsp.numNodes,
              bsp.numLeafs, bsp.numDrawSurfaces, facetCount, initSeconds);
  EmbreeScene embree;
  const double embreeStart = Now();
  BuildEmbree(embree);
  std::printf("  embree build %.3f s\n", Now() - embreeStart);
  std::printf("  %-8s %9s %12s %12s %12s %12s %7s %7s\n", "rays", "blocked", "trace 1", "embree 1", "trace N",
              "embree N", "1:1", "scale");
  for (int set = 0; set < 2; set++) {
    const std::vector<Segment> segments = MakeSegments(options.rays, set == 0, 1234 + set);
    TraceWork work;
    work.patchShadows = 1;
    int blocked = 0, embreeBlocked = 0;
    for (const Segment& s : segments) {
      TraceResult result;
      TraceLine(s.start, s.end, result, false, work);
      blocked += result.blocked;
      embreeBlocked += EmbreeOccluded(embree.scene, s);
    }
    auto tracer = [](const Segment& s, TraceWork& w) {
      w.patchShadows = 1;
      TraceResult result;
      TraceLine(s.start, s.end, result, false, w);
      return result.blocked;
    };
    auto library = [&](const Segment& s, NoWork&) { return EmbreeOccluded(embree.scene, s); };
    const PairedRates one = PairedOneThread<TraceWork>(segments, options.seconds, options.rounds, tracer, library);
    const double trace1 = one.first;
    const double embree1 = one.second;
    // In rounds too, taking turns, so that a moment when the machine is busy
    // with something else moves one round's figure and not the median.
    std::vector<double> traceRounds, embreeRounds;
    for (int round = 0; round < options.rounds; round++) {
      traceRounds.push_back(RaysPerSecond<TraceWork>(segments, options.threads, options.seconds / options.rounds, tracer));
      embreeRounds.push_back(RaysPerSecond<NoWork>(segments, options.threads, options.seconds / options.rounds, library));
    }
    const double traceN = Median(traceRounds);
    const double embreeN = Median(embreeRounds);
    std::printf("  %-8s %8.1f%% %12.0f %12.0f %12.0f %12.0f %7.2f %7.2f   (1:1 rounds %.2f-%.2f; embree blocks %.1f%%)\n",
                set == 0 ? "samples" : "pairs", 100.0 * blocked / segments.size(), trace1, embree1, traceN, embreeN,
                one.ratio, traceN / trace1, one.low, one.high, 100.0 * embreeBlocked / segments.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string game;
  std::vector<std::pair<std::string, std::string>> levels;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) options.threads = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc) options.seconds = std::atof(argv[++i]);
    else if (arg == "--rays" && i + 1 < argc) options.rays = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) options.rounds = std::atoi(argv[++i]);
    else if (arg == "--game" && i + 1 < argc) game = argv[++i];
    else if (arg == "--nosurf") lightSettings.nosurf = true;
    else levels.push_back({arg, game});
  }
  if (levels.empty() || options.threads < 1 || options.rays < 1 || options.rounds < 1) {
    std::fprintf(stderr,
                 "usage: bench_trace [--threads N] [--seconds S] [--rays N] [--rounds N] [--nosurf] [--game DIR] "
                 "LEVEL.bsp ...\n");
    return 2;
  }
  std::printf("threads: 1 and %d; hardware threads %u; columns are rays per second\n", options.threads,
              std::thread::hardware_concurrency());
  for (const auto& [path, levelGame] : levels) BenchLevel(path, levelGame, options);
  return 0;
}
