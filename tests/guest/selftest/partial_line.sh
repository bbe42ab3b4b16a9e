printf 'partial'
exit 3
