/* The orvo PHP extension: hosts the detection runtime in a PHP 8.2 process. */
#ifndef PHP_ORVO_H
#define PHP_ORVO_H

extern zend_module_entry orvo_module_entry;
#define phpext_orvo_ptr &orvo_module_entry

#define PHP_ORVO_VERSION "1.0.0"

#endif
