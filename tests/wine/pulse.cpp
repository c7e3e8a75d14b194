// Measures how quickly the connector's window answers while something else goes on (a flood on
// its socket): every INTERVAL_MS for DURATION_MS it sends the window WM_NULL and waits for the
// answer, then invalidates the window and waits until it has been painted.
//
//   pulse DURATION_MS INTERVAL_MS
//
// Output, one fact per line: "sent N", "answered N" (within the 5 s wait), "slow N" (answers
// that took 200 ms or more), "worst_ms X", "median_ms X", and the same for the paints
// ("painted N", "paint_slow N", "paint_worst_ms X").
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr wchar_t kMainClass[] = L"TolvaneMainWindow";
constexpr wchar_t kMainTitle[] = L"Tolvane";
constexpr DWORD kWaitMs = 5000;
constexpr double kSlowMs = 200;

double NowMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency);
}

struct Figures {
  std::vector<double> times;
  int missed = 0;

  void Print(const char* name, const char* answered) const {
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const auto slow =
        std::count_if(sorted.begin(), sorted.end(), [](double t) { return t >= kSlowMs; });
    std::printf("%s %zu\n%sslow %ld\n%sworst_ms %.1f\n%smedian_ms %.1f\n", answered, sorted.size(),
                name, static_cast<long>(slow + missed), name, sorted.empty() ? 0.0 : sorted.back(),
                name, sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: pulse DURATION_MS INTERVAL_MS\n");
    return 2;
  }
  const double duration = std::atof(argv[1]);
  const DWORD interval = static_cast<DWORD>(std::atol(argv[2]));

  HWND main = nullptr;
  for (const double start = NowMs(); main == nullptr && NowMs() - start < 20000; Sleep(20)) {
    main = FindWindowW(kMainClass, kMainTitle);
  }
  if (main == nullptr) {
    std::printf("window none\n");
    return 1;
  }

  Figures answers;
  Figures paints;
  int sent = 0;
  for (const double start = NowMs(); NowMs() - start < duration && IsWindow(main);
       Sleep(interval)) {
    ++sent;
    const double before = NowMs();
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &result) != 0) {
      answers.times.push_back(NowMs() - before);
    } else {
      ++answers.missed;
    }

    // A paint is a low-priority message: it comes only when the window's thread finds no
    // posted message waiting.
    const double invalidated = NowMs();
    InvalidateRect(main, nullptr, FALSE);
    bool painted = false;
    while (!painted && NowMs() - invalidated < kWaitMs && IsWindow(main)) {
      RECT update;
      painted = GetUpdateRect(main, &update, FALSE) == FALSE;
      if (!painted) Sleep(1);
    }
    if (painted) {
      paints.times.push_back(NowMs() - invalidated);
    } else {
      ++paints.missed;
    }
  }
  std::printf("sent %d\n", sent);
  answers.Print("", "answered");
  paints.Print("paint_", "painted");
  std::fflush(stdout);
  return 0;
}
