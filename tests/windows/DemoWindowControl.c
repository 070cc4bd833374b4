/* DemoWindowControl.c - presses KM2208Demo's Active button, or closes its form, as a user would. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* DemoWindowControl click|close: finds the top-level window of the window class "TForm" with
 * the caption "KM2208 demo" (the form is a window of its own class), then clicks its button
 * (BM_CLICK: the button's own press and release, and its WM_COMMAND to the form), or asks
 * the form to close (WM_CLOSE). Exits 1 naming what it did not find. */
int main(int argc, char** argv) {
  HWND form;
  HWND button;
  if (argc != 2 || (strcmp(argv[1], "click") != 0 && strcmp(argv[1], "close") != 0)) {
    fprintf(stderr, "usage: DemoWindowControl click|close\n");
    return 2;
  }
  form = FindWindowA("TForm", "KM2208 demo");
  if (form == NULL) {
    fprintf(stderr, "DemoWindowControl: no window of class TForm captioned \"KM2208 demo\"\n");
    return 1;
  }
  if (strcmp(argv[1], "close") == 0) {
    PostMessageA(form, WM_CLOSE, 0, 0);
    return 0;
  }
  button = FindWindowExA(form, NULL, "BUTTON", NULL);
  if (button == NULL) {
    fprintf(stderr, "DemoWindowControl: the form has no button\n");
    return 1;
  }
  SendMessageA(button, BM_CLICK, 0, 0);
  return 0;
}
