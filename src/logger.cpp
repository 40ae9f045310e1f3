// SPDX-License-Identifier: MIT
#include "logger.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

struct logger_s {
    pthread_mutex_t level_lock;
    pthread_mutex_t callback_lock;
    int level;
    logger_callback_t callback;
};

namespace
{

constexpr int kMessageBufferSize = 4096;

} // namespace

logger_t *logger_init(void)
{
    auto *logger = static_cast<logger_t *>(std::calloc(1, sizeof(logger_t)));
    RAOP_ASSERT("logger", logger);
    pthread_mutex_init(&logger->level_lock, nullptr);
    pthread_mutex_init(&logger->callback_lock, nullptr);
    logger->level = LOGGER_DEBUG;
    logger->callback = nullptr;
    return logger;
}

void logger_destroy(logger_t *logger)
{
    pthread_mutex_destroy(&logger->level_lock);
    pthread_mutex_destroy(&logger->callback_lock);
    std::free(logger);
}

void logger_set_level(logger_t *logger, int level)
{
    RAOP_ASSERT("logger", logger);
    pthread_mutex_lock(&logger->level_lock);
    logger->level = level;
    pthread_mutex_unlock(&logger->level_lock);
}

void logger_set_callback(logger_t *logger, logger_callback_t callback)
{
    RAOP_ASSERT("logger", logger);
    pthread_mutex_lock(&logger->callback_lock);
    logger->callback = callback;
    pthread_mutex_unlock(&logger->callback_lock);
}

char *logger_utf8_to_local(const char *message)
{
    (void)message;
    return nullptr;
}

void logger_log(logger_t *logger, int level, const char *format, ...)
{
    pthread_mutex_lock(&logger->level_lock);
    const bool dropped = logger->level < level;
    pthread_mutex_unlock(&logger->level_lock);
    if (dropped) return;

    char buffer[kMessageBufferSize];
    buffer[sizeof(buffer) - 1] = '\0';
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);

    pthread_mutex_lock(&logger->callback_lock);
    if (logger->callback) {
        logger->callback(level, buffer);
        pthread_mutex_unlock(&logger->callback_lock);
        return;
    }
    pthread_mutex_unlock(&logger->callback_lock);

    char *local = logger_utf8_to_local(buffer);
    if (local) {
        std::fprintf(stderr, "%s\n", local);
        std::free(local);
    } else {
        std::fprintf(stderr, "%s\n", buffer);
    }
}
