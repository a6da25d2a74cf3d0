/*
 * Formats printf-style messages and sends them to the system log or to standard error, according
 * to the flag that log_init stores. The level functions and logit pass their arguments to vlog,
 * which is where the destination is chosen, except that log_debug drops its message when the flag
 * is zero. fatal and fatalx report through logit and then end the process without returning.
 */
#define _GNU_SOURCE
#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#ifdef __APPLE__
extern const char *__progname;
#define PELM_PROGNAME __progname
#else
/* glibc's counterpart of the BSD __progname, declared in errno.h */
#define PELM_PROGNAME program_invocation_short_name
#endif

static int log_debug_flag;

void log_init(int debug)
{
    log_debug_flag = debug;
    /* openlog keeps the pointer to the program name, not a copy, so that string must stay
       allocated while messages are sent. main sets the name before either mode calls log_init. */
    if (debug == 0)
        openlog(PELM_PROGNAME, LOG_PID | LOG_NDELAY | LOG_PERROR, LOG_DAEMON);
    tzset();
}

void log_close(void)
{
    closelog();
}

void logit(int priority, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vlog(priority, format, arguments);
    va_end(arguments);
}

void vlog(int priority, const char *format, va_list arguments)
{
    char *line;

    if (log_debug_flag == 0) {
        vsyslog(priority, format, arguments);
        return;
    }
    /* The newline is joined to the format first, so text and line end go out in one vfprintf call.
       If the allocation fails, they are written in two calls. */
    if (asprintf(&line, "%s\n", format) == -1) {
        vfprintf(stderr, format, arguments);
        fprintf(stderr, "\n");
    } else {
        vfprintf(stderr, line, arguments);
        free(line);
    }
    fflush(stderr);
}

void log_crit(const char *format, ...)
{
    char *line;
    va_list arguments;
    /* Saved at once, because the calls below may change errno before strerror reads it. */
    int saved_errno = errno;

    if (format == NULL) {
        logit(LOG_CRIT, "%s", strerror(saved_errno));
        return;
    }
    va_start(arguments, format);
    /* With the format "open %s" and ENOENT, line becomes "open %s: No such file or directory", and
       vlog then fills in the caller's arguments. */
    if (asprintf(&line, "%s: %s", format, strerror(saved_errno)) == -1) {
        vlog(LOG_CRIT, format, arguments);
        logit(LOG_CRIT, "%s", strerror(saved_errno));
    } else {
        vlog(LOG_CRIT, line, arguments);
        free(line);
    }
    va_end(arguments);
}

void log_warn(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vlog(LOG_WARNING, format, arguments);
    va_end(arguments);
}

void log_info(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vlog(LOG_INFO, format, arguments);
    va_end(arguments);
}

void log_debug(const char *format, ...)
{
    va_list arguments;
    if (log_debug_flag == 0)
        return;
    va_start(arguments, format);
    vlog(LOG_DEBUG, format, arguments);
    va_end(arguments);
}

void fatal(const char *message)
{
    int saved_errno = errno;
    if (message == NULL)
        logit(LOG_CRIT, "fatal: %s", strerror(saved_errno));
    else if (saved_errno != 0)
        logit(LOG_CRIT, "fatal: %s: %s", message, strerror(saved_errno));
    else
        logit(LOG_CRIT, "fatal: %s", message);
    fflush(NULL);
    /* _exit, not exit: a fatal message can come from inside the event loop, and static
     * destructors must not run under live Qt objects. */
    _exit(EXIT_FAILURE);
}

void fatalx(const char *message)
{
    /* A zero errno makes fatal leave out the system error text, so a stale error is not blamed for
       the message. */
    errno = 0;
    fatal(message);
}

char *get_progname(const char *argv0)
{
    (void)argv0;
    /* The caller owns the copy. */
    return strdup(PELM_PROGNAME);
}
