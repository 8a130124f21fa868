// destroy-window ID: destroys a window of another X client, as a misbehaving client may do.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: destroy-window ID\n");
    return 2;
  }
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) return 1;
  auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  xcb_generic_error_t* error = xcb_request_check(x, xcb_destroy_window_checked(x, window));
  std::free(error);
  xcb_disconnect(x);
  return error ? 1 : 0;
}
