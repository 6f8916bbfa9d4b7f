if ($a > 1) do={ put [get name]; set x="y\41 $z" }
# comment
:local v (1 + 2 * 3 and any $q)
