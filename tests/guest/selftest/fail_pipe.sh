false | true
echo after-pipe
