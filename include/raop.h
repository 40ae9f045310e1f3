/* raop.h: the RAOP receiver library's public interface.
 *
 * Conventions:
 *  1. All types are opaque to the host except the callback record raop_callbacks_t.
 *  2. Negative results report failure; functions returning objects return NULL on failure.
 *  3. Memory passed into a callback stays the library's and is valid only during that call.
 *  4. Contract violations (documented below) end the program with an assertion failure in every
 *     build. Nothing that arrives from the network can cause one.
 */
#ifndef RAOP_H
#define RAOP_H

#ifndef RAOP_API
#define RAOP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_s raop_t;

/* The host's audio callbacks. All of them run on a stream's receive thread, never on a host
 * thread, and no library lock is held while they run. `opaque` is passed back as the first
 * argument of every callback. audio_open, audio_write and audio_close are required. */
typedef struct raop_callbacks_s {
    void *opaque;
    void *(*audio_open)(void *opaque, int bits, int channels, int samplerate);
    void (*audio_write)(void *opaque, void *handle, const void *data, int datalen);
    void (*audio_close)(void *opaque, void *handle);
    void (*audio_flush)(void *opaque, void *handle);
    void (*audio_volume)(void *opaque, void *handle, float volume);
    void (*audio_metadata)(void *opaque, void *handle, const void *data, int datalen);
    void (*audio_coverart)(void *opaque, void *handle, const void *data, int datalen);
} raop_callbacks_t;

typedef void (*raop_log_callback_t)(int level, const char *message);

RAOP_API raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey);
RAOP_API raop_t *raop_init_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile);
RAOP_API void raop_set_log_level(raop_t *raop, int level);
RAOP_API void raop_set_log_callback(raop_t *raop, raop_log_callback_t callback);
RAOP_API int raop_start(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen,
                        const char *password);
RAOP_API int raop_is_running(raop_t *raop);
RAOP_API void raop_stop(raop_t *raop);
RAOP_API void raop_destroy(raop_t *raop);

#ifdef __cplusplus
}
#endif

#endif
