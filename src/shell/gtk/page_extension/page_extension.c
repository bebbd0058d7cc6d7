/* Loaded by WebKit into each page process of the application's web context (never into the
 * application): it hands the process's free heap back to the system once a minute.
 *
 * The page process allocates through the C library's malloc, which gives its threads arenas of their
 * own (the JavaScript engine's collector helpers and compiler workers among them) and returns to the
 * system only the free memory at the top of a heap. What those threads allocate in a burst and free
 * again stays: over a session of mock interviews the card's process grew in steps by 20-30 MB of free
 * heap while the memory in use stayed near 21 MB. malloc_trim returns the free pages of every arena.
 * WebKit's own memory watch, set up through the context's memory-pressure settings, never trimmed it
 * with this allocator. */
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

/* Short against the minutes an interview runs, and one wake-up a minute for an idle process. */
#define TRIM_EVERY_S 60

static gboolean trim_free_heap(gpointer data)
{
    (void)data;
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    (void)extension;
    g_timeout_add_seconds(TRIM_EVERY_S, trim_free_heap, NULL);
}
