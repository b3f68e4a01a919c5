// The function id table: the hooked PHP function names with their one-byte
// ids. The tool turns it into the function name -> id map of the image and
// the runtime reads it as it is, so both link the one constant table.
#ifndef ORVO_FUNC_ID_TABLE_H
#define ORVO_FUNC_ID_TABLE_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FUNC_ID_TABLE_ROWS 60
#define FUNC_ID_NAME_SIZE 512

typedef struct ORVO_PACKED func_id_row {
    uint8_t flag;                  // 1 for a row in use; the first 0 ends the table
    uint8_t id;                    // the function's id (not the row number)
    char name[FUNC_ID_NAME_SIZE];  // NUL-terminated, zero-padded
} func_id_row;
ORVO_ASSERT_SIZE(func_id_row, 514);
ORVO_ASSERT_OFFSET(func_id_row, flag, 0);
ORVO_ASSERT_OFFSET(func_id_row, id, 1);
ORVO_ASSERT_OFFSET(func_id_row, name, 2);

// Read from row 0 up to the first row whose flag is 0. A name may appear in
// more than one row ("exec", "mail"); readers that map names to ids let the
// later row win.
extern const func_id_row orvo_func_id_table[FUNC_ID_TABLE_ROWS];

// Number of rows before the first row whose flag is 0.
uint32_t orvo_func_id_table_used(void);

#ifdef __cplusplus
}
#endif

#endif
