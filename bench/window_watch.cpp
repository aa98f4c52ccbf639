// Watches a region of a window for a colour, for the window benchmarks. Prints "watching" once it
// looks, then, once at least `least` pixels of the region have the colour (each channel within
// `fuzz` per cent of it), the time in milliseconds of the Unix epoch, or "none" after `timeout`
// milliseconds. Started before the click that changes the window, it sees the paint within a
// millisecond or two (a small region is read from the display that fast), where a screenshot
// through a file takes 50 to 250 under load.
//
//   velmora-window-watch <window> <x> <y> <width> <height> <r,g,b> <fuzz> <least> <timeout>
//                        [<interval>]
//
// `interval` is the pause between two looks in milliseconds (none at first).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(
        stderr, "usage: %s <window> <x> <y> <width> <height> <r,g,b> <fuzz> <least> <timeout> [<interval>]\n",
        argv[0]);
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const unsigned width = std::strtoul(argv[4], nullptr, 10), height = std::strtoul(argv[5], nullptr, 10);
  int r = 0, g = 0, b = 0;
  if (std::sscanf(argv[6], "%d,%d,%d", &r, &g, &b) != 3) return 2;
  const int tolerance = std::atoi(argv[7]) * 255 / 100;
  const long least = std::atol(argv[8]);
  const long long timeout = std::atoll(argv[9]);
  const int interval = argc > 10 ? std::atoi(argv[10]) : 0;

  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  // A window that is being redrawn or has gone gives no image for a moment; the next look may.
  XSetErrorHandler(ignore_errors);
  const long long since = now_ms();
  std::printf("watching\n");
  std::fflush(stdout);
  const auto near = [&](long value, int want) { return std::labs(value - want) <= tolerance; };
  while (now_ms() - since < timeout) {
    if (XImage* image = XGetImage(display, window, x, y, width, height, AllPlanes, ZPixmap)) {
      long count = 0;
      for (unsigned row = 0; row < height; ++row)
        for (unsigned column = 0; column < width; ++column) {
          // The display's 24-bit pixels come as 32 bits each; XGetPixel is for any other kind.
          const unsigned long pixel =
              image->bits_per_pixel == 32
                  ? reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line)[column]
                  : XGetPixel(image, static_cast<int>(column), static_cast<int>(row));
          count += near((pixel >> 16) & 0xff, r) && near((pixel >> 8) & 0xff, g) && near(pixel & 0xff, b);
        }
      XDestroyImage(image);
      if (count >= least) {
        std::printf("%lld\n", now_ms());
        XCloseDisplay(display);
        return 0;
      }
    }
    if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  std::printf("none\n");
  XCloseDisplay(display);
  return 0;
}
