# interpreter VERSION|NAME|PATH: prints the path of a CPython interpreter.
# A version such as 3.10 (or a name such as python3.10) is looked up among the
# pyenv versions first, then on PATH, so that it works whichever version pyenv
# has selected; a path or any other name is taken as it is.
interpreter() {
  local want=$1 version found
  if [[ $want =~ ^(python)?(3\.[0-9]+)$ ]]; then
    version=${BASH_REMATCH[2]}
    found=$(ls -d "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/"$version".*/bin/python"$version" \
              2>/dev/null | tail -n 1)
    if [[ -n $found ]]; then echo "$found"; return 0; fi
    want=python$version
  fi
  command -v "$want"
}
