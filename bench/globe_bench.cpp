// The globe's software shading at the panel's 384 px: a fresh image per camera step (what a camera
// move costs per frame), beside the cache hit a resting camera costs, and beside a plain copy of
// the same image as the reference floor. Goal: a fresh image under 4 ms on one core.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>

#include "globe/globe_sphere_renderer.h"

using corvane::app::GlobeSphereRenderer;

static void BM_GlobeFreshImage(benchmark::State& state) {
    auto& r = GlobeSphereRenderer::shared();
    double lon = 0;
    for (auto _ : state) {
        lon += 0.5;  // above the 0.05 degree rounding: every frame shades anew
        benchmark::DoNotOptimize(r.image(384, 42, lon, 1.12));
    }
}
BENCHMARK(BM_GlobeFreshImage)->Unit(benchmark::kMillisecond);

static void BM_GlobeCacheHit(benchmark::State& state) {
    auto& r = GlobeSphereRenderer::shared();
    r.image(384, 42, 10, 1.12);
    for (auto _ : state) benchmark::DoNotOptimize(r.image(384, 42.01, 10.01, 1.12));
}
BENCHMARK(BM_GlobeCacheHit)->Unit(benchmark::kMicrosecond);

static void BM_ReferenceImageCopy(benchmark::State& state) {
    const QImage img = *GlobeSphereRenderer::shared().image(384, 0, 0, 1);
    for (auto _ : state) {
        QImage copy = img.copy();
        benchmark::DoNotOptimize(copy.bits());
    }
}
BENCHMARK(BM_ReferenceImageCopy)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
