# bash completion for photometa(1)
_photometa() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="read gps strip audit supported help"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local options
    case ${words[1]} in
        read) options="--recursive -r --verbose -v --lines --json --csv --help" ;;
        gps) options="--recursive -r --quiet -q --verbose -v --help" ;;
        strip)
            options="--level --output -o --in-place --suffix --force -f --skip-existing
                     --preserve-time -P --recursive -r --quiet -q --verbose -v --json --jobs -j --help"
            case $prev in
                --level) COMPREPLY=($(compgen -W "private all gps gps-device 0 1 2 3" -- "$cur")); return ;;
                --suffix | --jobs | -j) return ;;
                --output | -o) COMPREPLY=($(compgen -f -- "$cur")); return ;;
            esac
            ;;
        audit)
            options="--recursive -r --verbose -v --jobs -j --json --fail-on --help"
            case $prev in
                --fail-on) COMPREPLY=($(compgen -W "location device time image text" -- "$cur")); return ;;
                --jobs | -j) return ;;
            esac
            ;;
        supported) options="--help" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -o bashdefault -F _photometa photometa
