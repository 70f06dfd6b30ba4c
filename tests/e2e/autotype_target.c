/* A plain X11 window that takes the keyboard focus and reports every key it receives, for the
 * Auto-Type test: "READY <window id>" once it has the focus, then one "KEY <code point>" line per
 * character typed (Tab 9, Return 10; modifiers alone print nothing). Ends on SIGTERM or when its
 * window is closed. Built with Xlib alone so that what it sees is what any X client would see.
 *   tessarn_autotype_target [TITLE] */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>

static long code_point(KeySym sym) {
    if (sym == XK_Tab || sym == XK_ISO_Left_Tab) return 9;
    if (sym == XK_Return || sym == XK_KP_Enter) return 10;
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return (long)sym;
    if ((sym & 0xff000000) == 0x01000000) return (long)(sym & 0x00ffffff);
    return -1;
}

int main(int argc, char** argv) {
    Display* d = XOpenDisplay(NULL);
    if (d == NULL) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    const char* title = argc > 1 ? argv[1] : "Auto-Type target";
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 700, 40, 320, 120, 1,
                                   BlackPixel(d, screen), WhitePixel(d, screen));
    XStoreName(d, w, title);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(d, w);
    setvbuf(stdout, NULL, _IOLBF, 0);
    int ready = 0;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify && !ready) {
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
        } else if (e.type == FocusIn && !ready) {
            ready = 1;
            printf("READY %lu\n", (unsigned long)w);
        } else if (e.type == FocusIn) {
            printf("FOCUS\n");
        } else if (e.type == MappingNotify) {
            XRefreshKeyboardMapping(&e.xmapping);
        } else if (e.type == KeyPress) {
            char text[8];
            KeySym sym = NoSymbol;
            XLookupString(&e.xkey, text, sizeof text, &sym, NULL);
            const long cp = code_point(sym);
            if (cp >= 0) printf("KEY %ld\n", cp);
        } else if (e.type == DestroyNotify) {
            break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
