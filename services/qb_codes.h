/* The codes of the system, defined once: the report codes with their parameter types
   and messages, and the undo frame codes. The library's constants and the default
   error stack's catalogue are both made from these tables.

   QB_REPORT_CODES(X) calls X(NAME, TYPES, TEXT) once per report code, in catalogue
   order. The code's text is "E_QUARB_" followed by NAME. TYPES lists the parameters
   err_push_parm passes, one letter each ('s' const char *, 'i' int32_t; "" none).
   TEXT is the message; %1..%4 take the parameters in order, "%%" is a percent sign.

   QB_UNDO_FRAMES(X) calls X(NAME, CODE) once per undo frame code. */
#ifndef QB_CODES_H
#define QB_CODES_H

/* Holds the report codes and undo frame codes as tables that produce nothing until a user passes
   in a macro X, which the preprocessor then applies to each row. One expansion can make constants,
   another a message catalogue, so a code, its parameter types and its message stay in step because
   they share a row. The prefix is a string literal, so an expansion can join it to a stringized
   NAME at compile time: NOT_FOUND gives "E_QUARB_NOT_FOUND". Report codes are therefore text,
   while undo frames carry the integers written in their rows. A new code needs only a new row, and
   the expansions pick it up when rebuilt. */
#define QB_CODE_PREFIX "E_QUARB_"

/* TYPES is the contract for the variadic err_push_parm, whose arguments the compiler cannot check
   against it: a changed letter or order needs the same change at the calls that push the code.
   That function takes 1 to 4 values, so "siii" is the longest form possible and a code with ""
   goes without the call. Numbers in TEXT follow the pushing order, not the reading order:
   BUS_PARAMS pushes package, call, reason, yet its message names %2 first. NAME's spelling is part
   of the code's text, so respelling MYLTIPLY_DEF changes the code itself. Between rows only block
   comments work, since a line comment would swallow the continued lines. */
#define QB_REPORT_CODES(X)                                                                         \
  /* prototype registry */                                                                         \
  X(BASE_NOT_FOUND, "ss", "base prototype '%1' of '%2' not found")                                 \
  X(MYLTIPLY_DEF, "s", "prototype '%1' is already defined differently")                            \
  X(MULTIPLY_FIXED_ID, "i", "fixed id %1 is already taken")                                        \
  X(NOT_FOUND, "s", "prototype '%1' not found")                                                    \
  /* definitions text */                                                                           \
  X(OPEN_4_RD, "ss", "cannot open '%1' for reading: %2")                                           \
  X(BASE_NOT_SPEC, "s", "prototype '%1' has no type")                                              \
  X(ID_NOT_SPEC, "s", "prototype '%1' has no id (missing, not a number, or 0)")                    \
  X(PARENTHESES_DIM, "s", "prototype '%1': '[' without ']'")                                       \
  X(WRONG_DIM, "s",                                                                                \
    "prototype '%1': the '[...]' group holds no dimension of 0 or more, or text follows it")       \
  X(WRONG_OLD_NAME, "s", "unknown one-letter type '%1'")                                           \
  X(PARENTHESES_ST, "s", "record '%1': '{' without '}'")                                           \
  X(DUPLICATE_FIELD, "ss", "field '%1' repeated in record '%2'")                                   \
  X(FIELD_NOT_SPEC, "s", "record '%1': a field without type")                                      \
  X(FIELD_NOT_FOUND, "sss", "type '%1' of field '%2' in record '%3' not found")                    \
  X(CANOT_BE_NESTED, "ss", "type '%1' (a list or opaque) cannot be a field of record '%2'")        \
  X(FIELDS_NOT_SPEC, "s", "record '%1' has no fields")                                             \
  /* start-up */                                                                                   \
  X(OLD_ATTR_FAILED, "s", "old definitions file '%1' cannot be read")                              \
  /* value and text access */                                                                      \
  X(NOT_FOUND_ID, "i", "no prototype with id %1")                                                  \
  X(ILLEGAL_LIST_OP, "s", "prototype '%1' is multi-entry: no many-object access")                  \
  X(NOT_FOUND_IN, "s", "the object has no attribute '%1'")                                         \
  /* writing and reading */                                                                        \
  X(WRITE_ERROR, "s", "write error: %1")                                                           \
  X(READ_ERROR, "s", "read error: %1")                                                             \
  X(DATA_INCONSISTANT, "ii", "%1 attributes stored, %2 loaded")                                    \
  X(UNDEFINED_ID, "i", "stored attribute id %1 is not defined")                                    \
  X(UNDEFINED_NAME, "s", "stored attribute '%1' is not defined")                                   \
  /* value casting */                                                                              \
  X(CAST_LIST, "s", "stored '%1': list layout differs, value dropped")                             \
  X(CAST_ERROR, "s", "stored '%1': value cannot be converted, dropped")                            \
  X(CAST_WARN, "s", "stored '%1': conversion may have lost information")                           \
  X(CAST_FAILED, "ss",                                                                             \
    "stored '%1': registered '%2' has another kind or dimensions, value dropped")                  \
  X(TEMP_PROTO, "s", "local prototype '%1' registered")                                            \
  /* skipping values of lost types */                                                              \
  X(DIM_INCONSISTANT, "siii", "'%1' of type %2: %3 elements expected, %4 stored")                  \
  /* quarb's own */                                                                                \
  X(ID_OUT_OF_RANGE, "i", "id %1 is outside the prototype table's range")                          \
  X(NO_MEMORY, "", "out of memory")                                                                \
  X(BAD_TOKEN, "ss", "text for '%1': token '%2' is out of range or not in the value's form")       \
  X(NO_TOKENS, "s", "text for '%1' holds no value")                                                \
  X(NO_TEXT_FORM, "s", "values of '%1' have no text form")                                         \
  X(UNDO_FRAME_LOST, "i", "undo frame %1 could not be kept whole and was dropped")                 \
  /* module bus and the attribute package */                                                       \
  X(BUS_BAD_MESSAGE, "is", "message for package %1 refused: %2")                                   \
  X(BUS_PARAMS, "iis", "call %2 of package %1: the parameters do not match: %3")                   \
  X(BUS_NO_PACKAGE, "ii", "module %1 offers no package %2")                                        \
  X(SHORT_ARRAY, "sii", "call for '%1': %2 array elements received, %3 needed")                    \
  X(DIM_FLAG_MISMATCH, "si",                                                                       \
    "prototype '%1': dimension %2 does not go with the fixed-array and list flags given")          \
  X(BAD_CLASS, "ss", "prototype '%1': class word '%2' is neither p nor t; no class taken")         \
  X(UNDEFINED_BASE, "si", "stored definition '%1': base id %2 names no stored definition")         \
  X(DUPLICATE_KEY, "ss", "stored '%1': key %2 is stored more than once; the later entry is kept")  \
  X(ATTR_REPLACED, "sss",                                                                          \
    "stored '%1' lands on '%2', which stored '%3' gave a value earlier in the section; the "       \
    "later value is kept (a keyed list's entries are joined)")                                     \
  X(OUTER_BOUND, "s",                                                                              \
    "value for '%1': no count is given for its variable level (slot 0 is read only for a free "    \
    "outer level); set it as text or with a count vector")                                         \
  X(RETIRED_TYPE, "i", "record of removed local type %1: its value cannot be used")                \
  X(DATA_DIR_UNKNOWN, "s", "no data directory: %1; set QUARB_DATA_DIR to the directory to read")   \
  X(VALUE_KIND, "sss", "value for '%1': the call gives %2 elements, the type holds %3 elements")   \
  X(VALUE_SHAPE, "ss", "value for '%1' does not fit the type: %2")                                 \
  X(VALUE_RANGE, "ss", "value for '%1': %2 is outside the range of its elements")                  \
  X(UNDO_LIST_GONE, "i", "%1 frame(s) of the step held a list that is gone and were not replayed") \
  X(UNDO_GROUP_OPEN, "", "undo and redo are refused while an undo group is open")                  \
  X(TOKEN_POSITION, "iis", "the token at line %1, column %2 of the text: %3")                      \
  X(KEY_COUNT, "sii", "'%1' takes %2 key(s) from the call; the call gives %3")

/* Undo frames the library opens. */
#define QB_UNDO_FRAMES(X)                                                                          \
  X(ATTR_DELETED, 130) /* list cell, id, usage count, record, 0, 1 */                              \
  X(ALL_REMOVED, 135)  /* list cell, chain of records */                                           \
  X(ATTR_ADDED, 138)   /* list cell, id */

#endif
