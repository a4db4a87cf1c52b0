# Run at every build (cmake -DSRC=<src> -P check_layering.cmake): the core
# folders and the HTTP layer are what the database, the models and the
# features build on, so none of their files includes those. All folders share
# one include root, so the libraries' links alone would not catch such an
# include until the programs are linked, if then.
set(lower config error json utils http)
set(higher db models service router bin)
list(JOIN higher "|" higher_pattern)
set(found "")
foreach(dir IN LISTS lower)
  file(GLOB_RECURSE files ${SRC}/${dir}/*.hpp ${SRC}/${dir}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${higher_pattern})/")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH name ${SRC} ${file})
      string(APPEND found "  src/${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN lower ", " lower_text)
  message(FATAL_ERROR "Files of src/ ${lower_text} include a folder built on them:\n${found}")
endif()
