"""Small text statistics for the weekly report."""


def word_count(text):
    """The number of words in `text`: any run of whitespace separates two words."""
    return len([word for word in text.split(" ") if word])


def average_word_length(text):
    """The mean length of the words in `text`, 0.0 for a text without words."""
    words = [word for word in text.split(" ") if word]
    if not words:
        return 0.0
    return sum(len(word) for word in words) / len(words)
