dnl The orvo extension: the detection runtime (liborvo) hosted in PHP.
dnl
dnl   phpize && ./configure --with-orvo[=PREFIX] && make
dnl
dnl PREFIX holds include/orvo/orvo.h and lib/liborvo.so (an installed
dnl runtime, /usr by default). A build tree is named instead with
dnl ORVO_INCLUDES (the -I flags of the public header and its record
dnl layouts) and ORVO_LIBDIR (where liborvo.so is).

PHP_ARG_WITH([orvo],
  [for the orvo detection runtime],
  [AS_HELP_STRING([[--with-orvo[=PREFIX]]], [Host the orvo detection runtime installed under PREFIX])])

if test "$PHP_ORVO" != "no"; then
  if test -n "$ORVO_INCLUDES"; then
    ORVO_CFLAGS="$ORVO_INCLUDES"
  else
    orvo_prefix="$PHP_ORVO"
    if test "$orvo_prefix" = "yes"; then orvo_prefix=/usr; fi
    ORVO_CFLAGS="-I$orvo_prefix/include/orvo"
    if test -z "$ORVO_LIBDIR"; then
      for d in "$orvo_prefix/lib/$(gcc -print-multiarch 2>/dev/null)" "$orvo_prefix/lib64" "$orvo_prefix/lib"; do
        if test -f "$d/liborvo.so"; then ORVO_LIBDIR="$d"; break; fi
      done
    fi
  fi

  old_CPPFLAGS="$CPPFLAGS"
  CPPFLAGS="$CPPFLAGS $ORVO_CFLAGS"
  AC_CHECK_HEADER([orvo.h], [], [AC_MSG_ERROR([orvo.h not found; name it with --with-orvo=PREFIX or ORVO_INCLUDES])])
  CPPFLAGS="$old_CPPFLAGS"

  if test -z "$ORVO_LIBDIR"; then
    AC_MSG_ERROR([liborvo.so not found; name its directory with ORVO_LIBDIR])
  fi
  dnl No run path: the installed extension finds the library where the
  dnl system's loader looks, a build tree's through LD_LIBRARY_PATH.
  ORVO_SHARED_LIBADD="-L$ORVO_LIBDIR -lorvo $ORVO_EXTRA_LDFLAGS"
  PHP_SUBST(ORVO_SHARED_LIBADD)
  PHP_NEW_EXTENSION(orvo, orvo.c, $ext_shared, , [$ORVO_CFLAGS -Wall -Wextra $ORVO_EXTRA_CFLAGS])
fi
