/* Loaded by WebKit into each page process of the application's web context (never into the
 * application): it takes the stop signals back, and it hands the process's free heap back to the
 * system once a minute.
 *
 * The application starts its page processes with SIGTERM, SIGINT and SIGHUP blocked (app/stop.hpp
 * says why): a terminal's Ctrl+C that reaches a page process while it is being started waits in it
 * until the start is complete, rather than end it before WebKit's launcher has heard from it. WebKit
 * loads this module once that has happened, so from here the process ends of a stop signal as any
 * program does, of one that waited as well.
 *
 * The page process allocates through the C library's malloc, which gives its threads arenas of their
 * own (the JavaScript engine's collector helpers and compiler workers among them) and returns to the
 * system only the free memory at the top of a heap. What those threads allocate in a burst and free
 * again stays: over a session of mock interviews the card's process grew in steps by 20-30 MB of free
 * heap while the memory in use stayed near 21 MB. malloc_trim returns the free pages of every arena.
 * WebKit's own memory watch, set up through the context's memory-pressure settings, never trimmed it
 * with this allocator. */
#include <malloc.h>
#include <signal.h>
#include <webkit2/webkit-web-extension.h>

/* Short against the minutes an interview runs, and one wake-up a minute for an idle process. */
#define TRIM_EVERY_S 60

static gboolean trim_free_heap(gpointer data)
{
    (void)data;
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

static void take_stop_signals(void)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stop, NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    (void)extension;
    take_stop_signals();
    g_timeout_add_seconds(TRIM_EVERY_S, trim_free_heap, NULL);
}
