// The UI foundation, offscreen in the fixed test environment:
//   BM_LookupEnglish        L() of a key in English (the table already built)
//   BM_LookupChinese        L() in Chinese (no table work)
//   BM_StringTableParse     reading and parsing the five language files (done once per
//                           process, at the first lookup in a translated language)
//   BM_GlassWindowRepaint   a full repaint of a 1280×800 window of glass sections
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include "QtTestEnvironment.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/GlassNavRow.hpp"
#include "ui/kit/GlassRowDivider.hpp"
#include "ui/kit/GlassSection.hpp"
#include "ui/kit/GlassToggleRow.hpp"
#include "ui/Localization.hpp"
#include "ui/strings/BundledStrings.hpp"

namespace {

void BM_LookupEnglish(benchmark::State& state) {
  setCurrentAgentLang(AgentLang::en);
  const QString key = QStringLiteral("允许远程连接");
  benchmark::DoNotOptimize(L(key));  // builds the table
  for (auto _ : state) benchmark::DoNotOptimize(L(key));
}
BENCHMARK(BM_LookupEnglish);

void BM_LookupChinese(benchmark::State& state) {
  setCurrentAgentLang(std::nullopt);
  const QString key = QStringLiteral("允许远程连接");
  for (auto _ : state) benchmark::DoNotOptimize(L(key));
}
BENCHMARK(BM_LookupChinese);

void BM_StringTableParse(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    auto table = loadBundledStringTable();
    entries = size_t(table.size());
    benchmark::DoNotOptimize(table);
  }
  state.counters["entries"] = double(entries);
}
BENCHMARK(BM_StringTableParse)->Unit(benchmark::kMillisecond);

// Two columns of sections, each with switch and navigation rows, filling 1280×800.
QWidget* glassWindow(bool& value) {
  auto* window = new GlassBackdrop;
  auto* columns = new QHBoxLayout(window);
  columns->setContentsMargins(20, 20, 20, 20);
  columns->setSpacing(16);
  for (int c = 0; c < 2; ++c) {
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    for (int s = 0; s < 3; ++s) {
      auto* body = new QWidget;
      auto* rows = new QVBoxLayout(body);
      rows->setContentsMargins(0, 0, 0, 0);
      rows->setSpacing(10);
      rows->addWidget(new GlassToggleRow(QStringLiteral("display"), Qt::blue, QStringLiteral("Allow remote connections"),
                                         QStringLiteral("Turn on so your phone can find and connect to this Mac"),
                                         {[&value] { return value; }, [&value](bool v) { value = v; }}, false));
      rows->addWidget(new GlassRowDivider);
      rows->addWidget(new GlassNavRow(QStringLiteral("network"), Qt::darkGreen, QStringLiteral("Direct connection"),
                                      QStringLiteral("All interfaces · port 4859"), [] {}));
      column->addWidget(new GlassSection(QStringLiteral("Remote desktop service"), QStringLiteral("display"), body));
    }
    column->addStretch(1);
    columns->addLayout(column);
  }
  window->resize(1280, 800);
  return window;
}

void BM_GlassWindowRepaint(benchmark::State& state) {
  qtTestApp();
  bool value = true;
  std::unique_ptr<QWidget> window(glassWindow(value));
  window->show();
  QImage target(1280, 800, QImage::Format_ARGB32_Premultiplied);
  window->render(&target);  // first paint builds the cached shadows
  for (auto _ : state) {
    QPainter painter(&target);
    window->render(&painter);
    painter.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}
BENCHMARK(BM_GlassWindowRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
