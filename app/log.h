#pragma once

/* The system-log side of logging. In daemon mode (log_init(0)) everything goes to the system log,
 * which also copies it to standard error; otherwise these functions write to standard error. */

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

void log_init(int debug);
void log_close(void);
void logit(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vlog(int priority, const char *format, va_list arguments);
void log_crit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char *message) __attribute__((noreturn));
void fatalx(const char *message) __attribute__((noreturn));
char *get_progname(const char *argv0);

#ifdef __cplusplus
}
#endif
